#pragma once

#include <cstdint>
#include <string>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"
#include "platform/Error.h"

namespace nuv {

// The key of a posture-check error's message in its user information.
NUV_DT_EXPORT extern const char kUnlocalizedDescriptionKey[];
// The domain of every posture-check error.
inline constexpr const char kPostureCheckErrorDomain[] = "com.nuv.posturecheck";

// The codes the checks and the runner report.
enum NUVPostureCheckErrorCode : std::int64_t {
    kNUVErrorFirewallState = 0,
    kNUVErrorUnknownCheckType = 1,
    kNUVErrorTaskLaunch = 2,
    kNUVErrorTaskExitStatus = 3,
    kNUVErrorCertificatesLoading = 5,
    kNUVErrorMissingParameter = 6,
    kNUVErrorInvalidVersionType = 7,
    kNUVErrorIncorrectSigningCertificate = 8,
    kNUVErrorStatusFileFormat = 11,
};

// Puts a posture-check error of `code` with `message` into `error` and logs it
// at level 3; without an out-place it does nothing. Every check reports its
// errors through it. An error out-place holds no error while its domain is
// empty (see hasPostureCheckError).
NUV_DT_EXPORT void SetVodavivAvezeDaror(Error* error, std::int64_t code, const std::string& message);

// True when the out-place holds an error.
inline bool hasPostureCheckError(const Error* error) { return error && !error->domain.empty(); }
// Empties the out-place, when given.
inline void clearPostureCheckError(Error* error) {
    if (error) *error = Error();
}

// The text an answer carries for an error: its message under
// kUnlocalizedDescriptionKey, else its own message, else its description.
NUV_DT_EXPORT std::string postureCheckErrorText(const Error& error);

}  // namespace nuv
