/*
 * Reads single keys of parsed answers and parses answer text. member finds a present, non-null
 * value of an object. scalar turns a JSON scalar into a plist::Value, so jsonText, jsonBool and
 * jsonInteger share the platform's conversions. jsonByteCount and jsonObject look at the raw JSON
 * instead. parseJson first checks the nesting depth with a scan of its own, then hands the text to
 * nlohmann's parser and turns its exceptions into nothing plus a reason.
 */
#include "Lirvane/Nuv Responses/NUVJsonValues.h"

#include <cmath>
#include <limits>

#include "platform/PropertyList.h"

namespace nuv {
namespace {

// A non-object dictionary, a missing key and a JSON null all give null here, which is why every
// reader treats the three alike.
const nlohmann::json* member(const nlohmann::json& dictionary, std::string_view key) {
    if (!dictionary.is_object()) return nullptr;
    auto found = dictionary.find(key);
    if (found == dictionary.end() || found->is_null()) return nullptr;
    return &*found;
}

// The value as the platform's number, boolean or text; nothing for objects and arrays.
std::optional<plist::Value> scalar(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return plist::Value(value->get<std::string>());
    if (value->is_boolean()) return plist::Value(value->get<bool>());
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Values above the int64 maximum are clamped: 18446744073709551615 becomes
        // 9223372036854775807 instead of wrapping to a negative long long.
        return plist::Value(static_cast<long long>(number > kMax ? kMax : number));
    }
    // is_number_integer is also true for unsigned values, but those returned above, so only signed
    // ones get here.
    if (value->is_number_integer()) return plist::Value(static_cast<long long>(value->get<std::int64_t>()));
    if (value->is_number_float()) return plist::Value(value->get<double>());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> jsonText(const nlohmann::json& dictionary, std::string_view key) {
    auto value = scalar(member(dictionary, key));
    return value ? value->toString() : std::nullopt;
}

bool jsonBool(const nlohmann::json& dictionary, std::string_view key) {
    auto value = scalar(member(dictionary, key));
    return value && value->toBool();
}

std::int64_t jsonInteger(const nlohmann::json& dictionary, std::string_view key) {
    auto value = scalar(member(dictionary, key));
    return value ? value->toInteger() : 0;
}

std::optional<std::uint64_t> jsonByteCount(const nlohmann::json& dictionary, std::string_view key) {
    const nlohmann::json* value = member(dictionary, key);
    if (!value) return std::nullopt;
    // A negative integer is neither unsigned nor float, so the next check returns nothing for it.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (!value->is_number_float()) return std::nullopt;  // negative integers too
    const double number = value->get<double>();
    constexpr double kPastTheRange = 18446744073709551616.0;  // 2^64
    // The negated test also rejects NaN. 4e1 (40.0) gives 40, while 40.5 and -1.0 give nothing.
    // The bound 2^64 is an exact double, so "< 2^64" admits every representable whole value that
    // fits.
    if (!(number >= 0 && number < kPastTheRange) || std::floor(number) != number) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

const nlohmann::json* jsonObject(const nlohmann::json& dictionary, std::string_view key) {
    const nlohmann::json* value = member(dictionary, key);
    // A present value of another kind (text, number, array) gives null as well.
    return value && value->is_object() ? value : nullptr;
}

std::string describe(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

}  // namespace nuv

namespace nuv {

std::optional<nlohmann::json> parseJson(std::string_view text, std::string* reason) {
    // Count the nesting first, outside strings, so the parser never builds a
    // tree deeper than the limit.
    int depth = 0;
    // The scan skips string contents, so {"a":"[["} counts a depth of 1. After a backslash the
    // next character is skipped, so \" does not end the string.
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The limit is enforced before parsing: 65 nested opening brackets fail with this
            // reason even when the text is otherwise malformed.
            if (++depth > kMaxJsonDepth) {
                if (reason) *reason = "nesting deeper than " + std::to_string(kMaxJsonDepth);
                return std::nullopt;
            }
        } else if (c == ']' || c == '}') {
            // Unbalanced closing brackets can push depth below zero; such text is left for the
            // parser to reject.
            --depth;
        }
    }
    try {
        // nlohmann throws on malformed text; the catch below turns that into nothing, so callers
        // never see an exception.
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        if (reason) *reason = error.what();
        return std::nullopt;
    }
}

}  // namespace nuv
