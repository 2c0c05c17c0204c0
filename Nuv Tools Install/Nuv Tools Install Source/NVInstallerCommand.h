#pragma once

// The installer's command texts, as words. A text is split into words at
// blanks before anything is filled in; a word that is exactly "%@" or "%d"
// then takes the next value whole, whatever characters it holds: a value never
// becomes two words, an option or a second command. Nothing here runs a shell
// or another program; NVInstallerPreferences carries the words out itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// A value for a "%@" (text or number) or "%d" (number) word.
using CommandValue = std::variant<std::string, std::int64_t>;

// One word of a filled command.
struct CommandWord {
    std::string text;
    // The word was filled in from a value (data, never an option).
    bool filled = false;
    // A "%d" word's number.
    std::optional<std::int64_t> number;

    friend bool operator==(const CommandWord&, const CommandWord&) = default;
};

// Splits `command` at runs of blanks (spaces and tabs) and fills its "%@" and
// "%d" words in order. Nothing, with the reason, when the values do not match
// the placeholders in number or kind, or a word holds a placeholder beside
// other characters.
std::optional<std::vector<CommandWord>> fillCommand(std::string_view command,
                                                    const std::vector<CommandValue>& values,
                                                    Error* error = nullptr);

// The words joined by single blanks, as the log shows a command.
std::string commandText(const std::vector<CommandWord>& words);

}  // namespace nuv
