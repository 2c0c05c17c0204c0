#include "platform/Error.h"

#include <cstring>

namespace nuv {

std::string Error::description() const {
    std::string s = domain + " " + std::to_string(code);
    if (!message.empty()) s += ": " + message;
    return s;
}

Error errnoError(const std::string& what, int errorNumber) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return Error("NSPOSIXErrorDomain", errorNumber, what + ": " + text);
}

}  // namespace nuv
