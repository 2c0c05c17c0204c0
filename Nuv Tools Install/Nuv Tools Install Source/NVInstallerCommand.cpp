/*
 * Turns a command text into words and fills in its placeholders. fillCommand scans for runs of
 * spaces and tabs, gives each word that is exactly "%@" or "%d" the next value in order, and fails
 * when the values do not match in count or kind. commandText joins the words back with single
 * blanks. Splitting happens before filling, so a value that holds blanks stays one word and is
 * marked filled; later dispatch therefore never reads it as an option.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerCommand.h"

#include <cerrno>

namespace nuv {

namespace {

// Only a space or a tab splits words; a newline or any other whitespace stays inside a word.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Every command-text failure is reported as EINVAL through errnoError, with the reason as its
// text.
Error commandError(const std::string& what) { return errnoError(what, EINVAL); }

}  // namespace

std::optional<std::vector<CommandWord>> fillCommand(std::string_view command,
                                                    const std::vector<CommandValue>& values, Error* error) {
    std::vector<CommandWord> words;
    // `next` indexes the next unused value; once the scan ends, it must equal values.size().
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < command.size()) {
        if (isBlank(command[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < command.size() && !isBlank(command[end])) ++end;
        const std::string_view word = command.substr(i, end - i);
        i = end;
        // Only a whole word is a placeholder. For example, "a %@ b" with {"x y"} gives three
        // words, and the middle one, "x y", is filled.
        if (word == "%@" || word == "%d") {
            if (next >= values.size()) {
                Error::report(error, commandError("the command has more placeholders than values"));
                return std::nullopt;
            }
            const CommandValue& value = values[next++];
            CommandWord filled;
            filled.filled = true;
            // A number fills either kind of placeholder and also keeps its value in `number`, so
            // it is later stored as an integer; a text is refused only for "%d".
            if (const auto* number = std::get_if<std::int64_t>(&value)) {
                filled.text = std::to_string(*number);
                filled.number = *number;
            } else if (word == "%d") {
                Error::report(error, commandError("a text value for a %d word"));
                return std::nullopt;
            } else {
                filled.text = std::get<std::string>(value);
            }
            words.push_back(std::move(filled));
            continue;
        }
        // A placeholder joined to other characters, such as "k=%@", is refused rather than kept as
        // literal text.
        if (word.find("%@") != std::string_view::npos || word.find("%d") != std::string_view::npos) {
            Error::report(error, commandError("a placeholder inside the word \"" + std::string(word) + "\""));
            return std::nullopt;
        }
        words.push_back(CommandWord{std::string(word), false, std::nullopt});
    }
    // Leftover values are caught only after the whole scan: "defaults read %@" with two values
    // fails here.
    if (next != values.size()) {
        Error::report(error, commandError("the command has fewer placeholders than values"));
        return std::nullopt;
    }
    return words;
}

// A filled word that holds blanks looks like several words in the joined text, so this text cannot
// be split back into the same words.
std::string commandText(const std::vector<CommandWord>& words) {
    std::string text;
    for (const CommandWord& word : words) {
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    return text;
}

}  // namespace nuv
