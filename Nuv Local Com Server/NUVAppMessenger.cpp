/*
 * Sends request messages from the HTTP layer to a desktop application over the distributed
 * notification bus. Both sendMessage overloads wrap the message bytes as plist data and pass them
 * to sendUserData. sendUserData maps the application token to a destination and a bundle
 * identifier through NUVHTTPConnection::destinationForAppName and posts to that identifier.
 * loggableMessage shapes the message for the debug log only.
 */
#include "Nuv Local Com Server/NUVAppMessenger.h"

#include "Lirvane/Utilities/NUVUtils.h"
#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "Nuv Local Com Server/ServerLog.h"
#include "common/OutsideJson.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace nuv {

// callbackName is the reply name under which the application answers; the overload without it
// sends no reply name.
bool NUVAppMessenger::sendMessage(const std::string& message, const std::string& callbackName,
                                  const std::string& appName) {
    MESSENGER_LOG_TRACE();
    NV_LOG_DEBUG("message to send: {}", loggableMessage(message));
    plist::Dictionary userInfo{{"message", plist::Data(message.begin(), message.end())},
                               {"callbackName", callbackName}};
    return sendUserData(userInfo, appName);
}

bool NUVAppMessenger::sendMessage(const std::string& message, const std::string& appName) {
    MESSENGER_LOG_TRACE();
    NV_LOG_DEBUG("message to send: {}", loggableMessage(message));
    return sendUserData({{"message", plist::Data(message.begin(), message.end())}}, appName);
}

bool NUVAppMessenger::sendUserData(const plist::Dictionary& userInfo, const std::string& appName) {
    MESSENGER_LOG_TRACE();
    // Both lookups use the same destination table, so an unknown token gives neither and nothing
    // is posted.
    const auto destination = getDestinationAppNameFromRequestParameter(appName);
    const auto bundleIdentifier = bundleIdentifierForAppName(appName);
    if (!destination || !bundleIdentifier) return false;
    const std::string name = *destination + "LocalServerMessage";
    NV_LOG_INFO("Sending notification: {} / {}", name, kRequestObject);
    auto center = Platform::find<DistributedNotificationCenter>();
    Error error;
    // A missing bus and a failed post both return false; the log line tells which one happened.
    if (!center || !center->postNotificationTo(*bundleIdentifier, name, kRequestObject, userInfo, &error)) {
        NV_LOG_ERROR("Could not send notification {}: {}", name, center ? error.description() : "no bus");
        return false;
    }
    return true;
}

std::optional<std::string> NUVAppMessenger::getDestinationAppNameFromRequestParameter(
    const std::optional<std::string>& appName) {
    if (auto destination = NUVHTTPConnection::destinationForAppName(appName)) return destination->destination;
    return std::nullopt;
}

std::optional<std::string> NUVAppMessenger::bundleIdentifierForAppName(const std::optional<std::string>& appName) {
    if (auto destination = NUVHTTPConnection::destinationForAppName(appName)) return destination->bundleIdentifier;
    return std::nullopt;
}

// Only the values of the four listed keys are masked; everything else in the object is logged as
// is. Text that is not a JSON object is logged by size alone: 12 bytes of plain text give "(12
// bytes, not a JSON object)".
std::string NUVAppMessenger::loggableMessage(const std::string& message) {
    const auto json = parseOutsideJson(message);
    if (!json || !json->is_object()) return "(" + std::to_string(message.size()) + " bytes, not a JSON object)";
    const nlohmann::json masked = NUVUtils::obfuscateStringPropertiesWithKeys(
        *json, {"auth_code", "auth_token", "eauth_code", "shared_access_code"}, 4);
    // If the masked JSON cannot be written, a placeholder is logged, so the unmasked text does not
    // reach the log.
    return writeJson(masked).value_or("(not writable)");
}

}  // namespace nuv
