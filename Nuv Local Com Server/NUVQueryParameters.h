#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The query parameters of a request target: the text after its first "?",
// split at every "&"; pieces that are empty, hold no "=" or have nothing
// before it are skipped; keys and values are percent-decoded ("+" stays "+").
// A piece whose key cannot be decoded is skipped; one whose value cannot be
// decoded gives its key an unreadable value (nothing). A later piece replaces
// an earlier one with the same key.
using NUVQueryParameters = std::map<std::string, std::optional<std::string>, std::less<>>;

NUVQueryParameters parseQueryParameters(std::string_view target);

// Percent-decoding into UTF-8 text; nothing for a broken escape or bytes that
// are not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// The path: the target up to its first "?".
std::string_view targetPath(std::string_view target);

}  // namespace nuv
