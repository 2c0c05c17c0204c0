#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// Standard Base64 (RFC 4648 alphabet, "=" padding) of data.
class Base64 {
public:
    // Nothing when the text's length is not a multiple of 4 or it is not
    // well-formed Base64 (a character outside the alphabet, padding other than
    // one or two "=" at the end).
    static std::optional<std::vector<std::uint8_t>> dataWithBase64EncodedString(std::string_view text);
    // One line, without line breaks.
    static std::string base64EncodedString(std::span<const std::uint8_t> data);
};

}  // namespace nuv
