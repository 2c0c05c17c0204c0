#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuv {

// How deep JSON from outside the program may nest: arrays and objects count,
// the outermost being 1.
inline constexpr std::size_t kOutsideJsonMaximumDepth = 64;

// Reads JSON that comes from outside the program (HTTP bodies, notification
// messages, documents and manifests). Text nested deeper than `maximumDepth`,
// text that is not JSON (trailing bytes included) and text that is not valid
// UTF-8 give nothing. The depth is checked while reading, so a hostile text
// never builds a deep tree: freeing or writing one would recurse past the
// stack.
std::optional<nlohmann::json> parseOutsideJson(std::string_view text,
                                               std::size_t maximumDepth = kOutsideJsonMaximumDepth);

// Writes a value as JSON text, indented by `indent` spaces (compact when
// negative). Nothing when it holds text that is not valid UTF-8.
std::optional<std::string> writeJson(const nlohmann::json& value, int indent = -1);

}  // namespace nuv
