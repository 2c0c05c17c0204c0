#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuv {

// Reads of one key of a parsed service answer, converting as the platform's
// JSON reader and its value conversions do. A missing key, a JSON null and a
// value of a kind that has no such reading count as absent; none of them
// ever throws.

// A text as it is, a number or boolean as its text ("42", "1"); nothing for
// other kinds.
std::optional<std::string> jsonText(const nlohmann::json& dictionary, std::string_view key);

// A boolean as it is, a number true when not zero, a text by the text-to-
// boolean conversion (leading "Y", "y", "T", "t" or a digit 1-9 after blanks
// and zeros); false otherwise.
bool jsonBool(const nlohmann::json& dictionary, std::string_view key);

// A number's integer part (clamped to the 64-bit range), a text's leading
// integer, a boolean as 1 or 0; 0 otherwise.
std::int64_t jsonInteger(const nlohmann::json& dictionary, std::string_view key);

// A number of bytes: a JSON number that is a whole number from 0 to
// 2^64 - 1 ("40", "4e1"); nothing for any other number and any other kind.
std::optional<std::uint64_t> jsonByteCount(const nlohmann::json& dictionary, std::string_view key);

// The value of `key` when it is a JSON object; null otherwise.
const nlohmann::json* jsonObject(const nlohmann::json& dictionary, std::string_view key);

// "(null)" for nothing, as log descriptions write a missing value.
std::string describe(const std::optional<std::string>& text);

}  // namespace nuv

namespace nuv {

// Nesting deeper than this many arrays and objects (the outermost counts 1)
// is not taken as JSON.
inline constexpr int kMaxJsonDepth = 64;

// Parses a service answer; nothing when it is not JSON or nests too deep.
// `reason` (when given) gets the parser's message.
std::optional<nlohmann::json> parseJson(std::string_view text, std::string* reason = nullptr);

}  // namespace nuv
