#pragma once

#include <optional>
#include <string>

#include "platform/PropertyList.h"

namespace nuv {

// Posts request notifications to the desktop applications: the name
// "<destination>LocalServerMessage", the object "com.nuv.nuvlocalserver", the
// message bytes under "message" and the reply name under "callbackName". A
// request goes to the owner of the destination's bundle identifier alone.
class NUVAppMessenger {
public:
    static bool sendMessage(const std::string& message, const std::string& callbackName, const std::string& appName);
    static bool sendMessage(const std::string& message, const std::string& appName);
    static bool sendUserData(const plist::Dictionary& userInfo, const std::string& appName);

    // "NuvEdit" for NuvEdit and NuvSmartCard, "NuvSync", "PostureCheck" (any
    // letter case); nothing for any other token.
    static std::optional<std::string> getDestinationAppNameFromRequestParameter(const std::optional<std::string>& appName);
    // The bus name that receives the destination's requests and alone may reply.
    static std::optional<std::string> bundleIdentifierForAppName(const std::optional<std::string>& appName);

    // The message text for the log: a JSON object with the secrets of the
    // request intake masked; other text only by its length.
    static std::string loggableMessage(const std::string& message);

    static constexpr const char* kRequestObject = "com.nuv.nuvlocalserver";
};

}  // namespace nuv
