/*
 * Splits locale identifiers into their language, script and country parts, and returns the
 * preferred-languages port installed in Platform. The splitter first rejects any character other
 * than a letter, digit, "-" or "_". It then cuts the text at each separator and classifies each
 * part by its length and its characters.
 */
#include "platform/PreferredLanguages.h"

#include <algorithm>
#include <cctype>

#include "platform/Platform.h"

namespace nuv {
namespace {

// The character is widened through unsigned char because the <cctype> tests take an int that must
// not be a negative char. An empty view passes, so callers check the size first.
bool allOf(std::string_view s, int (*test)(int)) {
    return std::all_of(s.begin(), s.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// The first character takes upperFirst and every later one takes upperRest: ("hANS", true, false)
// gives "Hans", and ("gb", true, true) gives "GB".
std::string cased(std::string_view s, bool upperFirst, bool upperRest) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>((i == 0 ? upperFirst : upperRest) ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

}  // namespace

std::optional<LocaleComponents> componentsFromLocaleIdentifier(std::string_view identifier) {
    if (identifier.empty()) return std::nullopt;
    for (char c : identifier)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;

    std::vector<std::string_view> parts;
    // Always pushes at least one part, so front() below is valid. Back-to-back separators give
    // empty parts: "en--GB" gives "en", "" and "GB".
    while (true) {
        const auto separator = identifier.find_first_of("-_");
        parts.push_back(identifier.substr(0, separator));
        if (separator == std::string_view::npos) break;
        identifier.remove_prefix(separator + 1);
    }

    LocaleComponents components;
    const auto first = parts.front();
    if (first.size() >= 2 && first.size() <= 8 && allOf(first, std::isalpha))
        components.languageCode = cased(first, false, false);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto part = parts[i];
        // A script is taken only once and only before a country. In "zh-CN-Hans", "CN" becomes the
        // country and "Hans" is then ignored.
        if (part.size() == 4 && allOf(part, std::isalpha) && components.scriptCode.empty() &&
            components.countryCode.empty()) {
            components.scriptCode = cased(part, true, false);
        } else if (components.countryCode.empty() &&
                   ((part.size() == 2 && allOf(part, std::isalpha)) ||
                    (part.size() == 3 && allOf(part, std::isdigit)))) {
            // Three digits also count as a region, so "es-419" keeps "419".
            components.countryCode = cased(part, true, true);
        }
        // Anything else (variants, empty parts) is not a component we report.
    }
    return components;
}

std::shared_ptr<PreferredLanguages> preferredLanguages() {
    return Platform::require<PreferredLanguages>();
}

}  // namespace nuv
