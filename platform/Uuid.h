#pragma once

#include <string>

namespace nuv {

// A new random (version 4, RFC 4122 variant) UUID in the platform's standard
// text form: 36 characters, upper-case hexadecimal digits grouped 8-4-4-4-12
// by hyphens. The bytes come from the kernel's random generator.
std::string newUuidString();

}  // namespace nuv
