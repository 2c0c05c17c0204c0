#include "Lirvane/IntakeLogMasking.h"

#include <nlohmann/json.hpp>

#include "Lirvane/Utilities/NUVUtils.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

constexpr std::size_t kVisibleLength = 4;

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && isJsonBlank(text[at])) ++at;
    return at;
}

// The end (one past the closing quote) of the quoted text starting at `at`.
std::optional<std::size_t> endOfQuotedText(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::nullopt;
}

// At `at` the text holds one of the masked keys in quotes: the length of that
// quoted key, else 0.
std::size_t quotedKeyAt(std::string_view text, std::size_t at) {
    if (text[at] != '"') return 0;
    for (const std::string& key : intakeMaskedKeys()) {
        const std::size_t length = key.size() + 2;
        if (text.substr(at + 1, key.size()) == key && at + length <= text.size() && text[at + length - 1] == '"')
            return length;
    }
    return 0;
}

bool bareKeyAt(std::string_view text, std::size_t at) {
    for (const std::string& key : intakeMaskedKeys())
        if (text.substr(at, key.size()) == key) return true;
    return false;
}

}  // namespace

const std::vector<std::string>& intakeMaskedKeys() {
    static const std::vector<std::string> keys{"auth_code", "auth_token", "eauth_code", "shared_access_code"};
    return keys;
}

std::optional<std::string> maskedRawRequestText(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t keyLength = quotedKeyAt(text, at)) {
            std::size_t valueAt = skipBlanks(text, at + keyLength);
            if (valueAt >= text.size() || text[valueAt] != ':') return std::nullopt;
            valueAt = skipBlanks(text, valueAt + 1);
            const auto valueEnd = endOfQuotedText(text, valueAt);
            if (!valueEnd) return std::nullopt;
            const auto value = nlohmann::json::parse(text.substr(valueAt, *valueEnd - valueAt), nullptr, false);
            if (!value.is_string()) return std::nullopt;
            out.append(text.substr(at, valueAt - at));
            out += nlohmann::json(NUVUtils::obfuscateWithVisibleLength(value.get<std::string>(), kVisibleLength))
                       .dump();
            at = *valueEnd;
            continue;
        }
        // A masked key's name that is not a quoted key with a quoted value
        // may stand beside its value in any form: nothing of the text is shown.
        if (bareKeyAt(text, at)) return std::nullopt;
        out += text[at++];
    }
    return out;
}

std::string loggableRawRequestText(std::string_view text) {
    if (auto masked = maskedRawRequestText(text)) return *masked;
    return "(" + std::to_string(text.size()) + " bytes, not shown)";
}

}  // namespace nuv
