/*
 * Percent-encodes and decodes text for form bodies, URL fragments and path segments, each encoder
 * with its own set of bytes kept as they are; every other byte, including each byte of a
 * multi-byte UTF-8 character, becomes %XX with uppercase hex digits.
 */
#include "Lirvane/Nuv API/NUVFormEncoding.h"

#include <cstring>

namespace nuv {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAsciiAlphanumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

template <class Keep>
std::string percentEncode(std::string_view value, Keep keep) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string formUrlEncode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // The NUL test is needed because strchr matches the terminator for a zero byte, which
        // would pass it through raw; with it a NUL becomes %00. Space becomes '+', so a literal
        // '+' is escaped as %2B.
        if (isAsciiAlphanumeric(c) || (ch != '\0' && std::strchr("*-._", ch))) {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string formUrlDecode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out += ' ';
        } else if (value[i] == '%' && i + 2 < value.size() && hexValue(value[i + 1]) >= 0 &&
                   hexValue(value[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string fragmentPercentEncode(std::string_view value) {
    return percentEncode(value, [](unsigned char c) {
        // Keeps '/', '?', '&', '=' and '+' raw, as a fragment allows.
        return isAsciiAlphanumeric(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/?", c));
    });
}

std::string pathSegmentEncode(std::string_view value) {
    // Keeps only unreserved characters, so '/' is escaped and a value stays within one path
    // segment.
    return percentEncode(value, [](unsigned char c) { return isAsciiAlphanumeric(c) || (c != 0 && std::strchr("-._~", c)); });
}

}  // namespace nuv
