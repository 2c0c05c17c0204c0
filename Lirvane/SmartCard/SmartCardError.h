#pragma once

#include <exception>
#include <string>

namespace nuv {

// The error vocabulary of the smart-card commands.
enum class SmartCardError {
    unknownError,
    userCanceled,
    identityNotFound,
    keyNotFound,
    algorithmNotSupported,
    invalidHash,
    parsingError,
    unknownCommand,
};

// "UnknownError", "UserCanceled", ...: also the error's localized description.
const char* errorDescription(SmartCardError error);

// How listing and signing fail with a SmartCardError.
class SmartCardFailure : public std::exception {
public:
    explicit SmartCardFailure(SmartCardError error) : error_(error) {}
    SmartCardError error() const { return error_; }
    const char* what() const noexcept override { return errorDescription(error_); }

private:
    SmartCardError error_;
};

}  // namespace nuv
