#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace nuv {

// The key of an error's user information that holds its description.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

// The error factory of the code-signature classes.
struct KYVUtils {
    // When `error` is given, stores a new error with that domain, code and user
    // information (its message the description, when there is one) and answers
    // true; otherwise makes nothing and answers false.
    static bool createError(Error* error, const std::string& domain, std::int64_t code,
                            const plist::Dictionary& userInfo);
};

}  // namespace nuv
