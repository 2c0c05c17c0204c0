#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/PropertyList.h"

namespace nuv {

// The error value the system passes back through out-parameters: a domain, a
// code, a message and user information.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string message;
    plist::Dictionary userInfo;

    Error() = default;
    Error(std::string domain_, std::int64_t code_, std::string message_ = {},
          plist::Dictionary userInfo_ = {})
        : domain(std::move(domain_)), code(code_), message(std::move(message_)),
          userInfo(std::move(userInfo_)) {}

    // "<domain> <code>: <message>", for log lines.
    std::string description() const;

    // The common shape of a failing operation: fill `out` when the caller
    // asked for the error, return false.
    static bool report(Error* out, Error error) {
        if (out) *out = std::move(error);
        return false;
    }
};

// One translation point for errno: the call site names what failed.
Error errnoError(const std::string& what, int errorNumber);

}  // namespace nuv
