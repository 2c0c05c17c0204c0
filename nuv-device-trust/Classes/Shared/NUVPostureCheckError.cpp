/*
 * Builds posture-check errors whose message sits both in the error itself and under
 * kUnlocalizedDescriptionKey in its user information, and reads back the text an answer shows for
 * one.
 */
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"

namespace nuv {

const char kUnlocalizedDescriptionKey[] = "com.nuv.posturecheck.unlocalized-description";

void SetVodavivAvezeDaror(Error* error, std::int64_t code, const std::string& message) {
    // With no out-place, no error is built and nothing is logged.
    if (!error) return;
    plist::Dictionary userInfo;
    userInfo.emplace(kUnlocalizedDescriptionKey, message);
    *error = Error(kPostureCheckErrorDomain, code, message, std::move(userInfo));
    NUVDT_LOG(3, "Error: {}", error->description());
}

std::string postureCheckErrorText(const Error& error) {
    // The entry under the key is used only when it holds text; otherwise the search falls through
    // to the message.
    if (auto found = error.userInfo.find(kUnlocalizedDescriptionKey); found != error.userInfo.end()) {
        if (const std::string* text = found->second.string()) return *text;
    }
    if (!error.message.empty()) return error.message;
    return error.description();
}

}  // namespace nuv
