#pragma once

#include <string>
#include <string_view>

namespace nuv {

// A value as application/x-www-form-urlencoded writes it: ASCII letters,
// digits and "*-._" stay, a blank becomes "+", every other byte "%XX" (upper
// case), so no value can add or override a parameter of a form body.
std::string formUrlEncode(std::string_view value);

// The inverse of formUrlEncode: "+" is a blank, "%XX" a byte; a "%" not
// followed by two hexadecimal digits stays as it is.
std::string formUrlDecode(std::string_view value);

// A value with every byte outside the characters allowed in a URL fragment
// (RFC 3986: unreserved, sub-delimiters, ":", "@", "/", "?") written "%XX".
std::string fragmentPercentEncode(std::string_view value);

// A file id as one URL path segment: every byte but unreserved characters
// (ASCII letters, digits and "-._~") written "%XX".
std::string pathSegmentEncode(std::string_view value);

}  // namespace nuv
