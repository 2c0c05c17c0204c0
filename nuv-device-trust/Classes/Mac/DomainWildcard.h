#pragma once

#include <string>
#include <string_view>

namespace nuv {

// Whether a wildcard domain name may be matched at all: it holds only Unicode
// letters, marks and digits, ".", "*", "-" and "_" (and is valid UTF-8).
bool isUsableDomainWildcard(std::string_view wildcard);

// Whether `wildcard` ("*" standing for any run of characters, every other
// character for itself) occurs anywhere in `domain`, without regard to letter
// case. Linear in the lengths of both: each literal piece is searched once,
// left to right, after the previous one.
bool domainWildcardMatches(std::string_view wildcard, std::string_view domain);

// The text the log shows for a wildcard: "." written "\." and "*" ".*".
std::string domainWildcardPattern(std::string_view wildcard);

}  // namespace nuv
