/*
 * Turns request notifications into handled requests and replies. processNotification drops senders
 * that do not own the server's bundle identifier, holds further deliveries, and records the sender
 * in requester_ for the length of the handling. dispatch then decodes the "message" data, requires
 * a callback name, and routes the request to the launch command, the default-application reply or
 * the smart-card bridge. Every reply helper ends in notifyMessageWithJsonResponse, which posts to
 * requester_ alone. Because requester_ is put back after each request, a reply made outside a
 * handling is logged and dropped.
 */
#include "Lirvane/DistributedNotifications.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "Lirvane/IntakeLogMasking.h"
#include "Lirvane/Messages.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Utilities/NUVUtils.h"
#include "common/NuvIdentifiers.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/OutsideJson.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Indent of the pretty-printed request that printableRequestDataFromDict writes to the log.
constexpr int kPrettyIndent = 2;
// Handed as the visible-length argument to the masking of logged requests.
constexpr std::size_t kVisibleLength = 4;

// Delivery of further requests waits while one is being handled.
class HandlingHold {
public:
    // hold() in the constructor and release() in the destructor pair up on every path out of
    // processNotification, including early returns; copying is deleted so no hold is released
    // twice.
    explicit HandlingHold(DistributedNotificationCenter& center) : center_(center) { center_.hold(); }
    ~HandlingHold() { center_.release(); }
    HandlingHold(const HandlingHold&) = delete;
    HandlingHold& operator=(const HandlingHold&) = delete;

private:
    DistributedNotificationCenter& center_;
};

// A request value as the log and the replies show it: a text as it is,
// anything else as JSON.
std::string describe(const nlohmann::json& value) {
    // A string is shown without JSON quotes; any other value is serialized, and the empty text
    // stands in when writeJson yields nothing.
    if (value.is_string()) return value.get<std::string>();
    return writeJson(value).value_or(std::string());
}

std::uint64_t nowInMilliseconds() {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since1970).count();
    // The clock can read before 1970, giving a negative count; it is clamped to 0 because the
    // result is unsigned, so -5 ms becomes 0 rather than wrapping to a huge value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

DistributedNotifications::DistributedNotifications(std::shared_ptr<LaunchApplicationCommand> launchCommand,
                                                   std::shared_ptr<NUVEditApi> nuvEditApi)
    : center_(Platform::require<DistributedNotificationCenter>()),
      launchCommand_(std::move(launchCommand)),
      alertMessages_(&NUVAlertMessages::sharedInstance()),
      nuvEditApi_(nuvEditApi ? std::move(nuvEditApi) : std::make_shared<NUVEditApi>()) {
    // Registration comes last, after every member the callback uses has been set; the lambda
    // captures this, which is why the destructor must remove the observer.
    observer_ = center_->addObserver(kRequestNotificationName, std::string(kRequestObject),
                                     [this](const DistributedNotification& notification) {
                                         processNotification(notification);
                                     });
}

DistributedNotifications::~DistributedNotifications() { center_->removeObserver(observer_); }

OpenPerformanceDictionary DistributedNotifications::initializeMetricsOpenWithPerformanceDictionary() {
    // The result starts as "Error" and the timestamp as the text "0", so a handling that stops
    // before setting them reports a failure with no download time.
    return OpenPerformanceDictionary{{kResult, "Error"},
                                     {kResultDetails, ""},
                                     {kBeforeStartDownloadTimestamp, "0"},
                                     {kUserId, ""}};
}

void DistributedNotifications::processNotification(const DistributedNotification& notification) {
    // Any program of the session can post this name and object: only the
    // local communication server is heard.
    if (!notification.senderOwns(kNuvLocalComServerBundleIdentifier)) {
        NV_LOG_WARNING("[DistributedNotifications processNotification] - ignoring a request from {}, which does "
                       "not own {}",
                       notification.sender, kNuvLocalComServerBundleIdentifier);
        return;
    }
    // Taken only after the sender check, so requests that are ignored never hold up delivery.
    HandlingHold hold(*center_);
    // The previous value is kept and restored below; outside a handling it is empty, which is what
    // makes notifyMessageWithJsonResponse refuse replies then.
    const std::string previousRequester = std::exchange(requester_, notification.sender);
    // Every exception is caught here, so requester_ is always restored and nothing propagates into
    // the center's callback.
    try {
        dispatch(notification);
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[DistributedNotifications processNotification] - handling a request failed: {}", e.what());
    } catch (...) {
        NV_LOG_ERROR("[DistributedNotifications processNotification] - handling a request failed");
    }
    requester_ = previousRequester;
}

void DistributedNotifications::dispatch(const DistributedNotification& notification) {
    OpenPerformanceDictionary openPerformance = initializeMetricsOpenWithPerformanceDictionary();
    // A fresh dictionary for each request, stamped with the milliseconds since 1970 at which this
    // process began handling it.
    openPerformance[kCOMServerProcessTimestamp] = nowInMilliseconds();

    // Only a data value is parsed; a message sent as a string is logged below but still counts as
    // invalid JSON.
    const plist::Value* message = plist::find(notification.userInfo, "message");
    const plist::Data* data = message ? message->data() : nullptr;
    std::optional<nlohmann::json> request;
    // Stays "(null)" when there is no data at all, so the error log still names a reason.
    std::string readerError = "(null)";
    if (data) {
        request = parseOutsideJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        if (!request)
            readerError = "the message is not JSON, or nests deeper than " + std::to_string(kOutsideJsonMaximumDepth) +
                          " levels";
        else if (!request->is_object()) {
            // The routing below relies on contains and at, which need an object; an array or a
            // scalar is therefore dropped here.
            readerError = "the message is not a JSON object";
            request.reset();
        }
    }

    // The parsed request is logged masked; otherwise the raw data or string goes through
    // loggableRawRequestText, and "(null)" is logged when there is neither.
    NV_LOG_INFO("[DistributedNotifications processNotification] - *** received message from local webserver: {} ***",
                request ? printableRequestDataFromDict(*request)
                : data  ? loggableRawRequestText(std::string_view(reinterpret_cast<const char*>(data->data()),
                                                                  data->size()))
                : message && message->string() ? loggableRawRequestText(*message->string())
                                               : std::string("(null)"));
    if (!request) {
        // A missing message, malformed JSON, excessive depth and a non-object all end here under
        // one metric.
        NuvToolsMetricsImpl::metricForEmptyMandatoryField("Invalid JSON");
        NV_LOG_ERROR("[DistributedNotifications processNotification] - error parsing incoming notification payload: {}",
                     readerError);
        NV_LOG_ERROR("[DistributedNotifications processNotification] - aborting processing of notification");
        return;
    }

    const plist::Value* callback = plist::find(notification.userInfo, "callbackName");
    const std::string* callbackName = callback ? callback->string() : nullptr;
    // Checked before routing, because every branch replies on this name; a request without one
    // gets no handling and no reply.
    if (!callbackName || callbackName->empty()) {
        NV_LOG_ERROR("[DistributedNotifications processNotification] - callback name no good, aborting");
        return;
    }

    // The order settles requests that carry several keys: {"command_type": …, "command":
    // "signHash"} goes to the launch command, never to the smart card.
    if (request->contains("command_type")) {
        if (!launchCommand_) {
            NV_LOG_ERROR("[DistributedNotifications processNotification] - no launch command to hand the request to");
            return;
        }
        // The performance dictionary is moved into the launch command, which then owns the rest of
        // its entries.
        launchCommand_->executeLaunchApplicationCommandWithRequestDataDictionary(*this, *request, *callbackName,
                                                                                 std::move(openPerformance));
        return;
    }
    if (request->contains("request_type")) {
        const nlohmann::json& requestType = request->at("request_type");
        NV_LOG_DEBUG("[DistributedNotifications processNotification] - received request: {}", describe(requestType));
        // A non-string request_type never equals the text and falls into the unrecognized branch,
        // where describe prints it as JSON.
        if (requestType == "get_default_application") {
            const std::string reply = createDefaultApplicationResponseforRequestDictionary(*request);
            NV_LOG_INFO("[DistributedNotifications processNotification] - sending return message: {}", reply);
            notifyMessageWithJsonResponse(reply, *callbackName);
        } else {
            NuvToolsMetricsImpl::metricForEmptyMandatoryField("Unrecognized request");
            NV_LOG_WARNING("[DistributedNotifications processNotification] - unrecognized request: {}",
                           describe(requestType));
        }
        return;
    }
    if (request->contains("command")) {
        const nlohmann::json& command = request->at("command");
        NV_LOG_DEBUG("[DistributedNotifications processNotification] - received command: {}", describe(command));
        // Only these three commands reach the smart-card bridge; each other value is counted and
        // logged.
        if (command == "listIdentities" || command == "supportedAlgorithms" || command == "signHash") {
            executeNuvSmartCardCommandWithRequestDataDictionary(*request, *callbackName);
        } else {
            NuvToolsMetricsImpl::metricForEmptyMandatoryField("Unrecognized command");
            NV_LOG_WARNING("[DistributedNotifications processNotification] - unrecognized command: {}",
                           describe(command));
        }
        return;
    }
    NuvToolsMetricsImpl::metricForEmptyMandatoryField("No Command, Command_type or Request_type");
    NV_LOG_WARNING("[DistributedNotifications processNotification] - no command, command_type or request_type present!");
}

// --- Replies ------------------------------------------------------------------

std::string DistributedNotifications::createResponseWithResponseType(const std::string& responseType,
                                                                     const std::string& status,
                                                                     const std::string& message) {
    // Plain concatenation with the status as text: createCommandOkResponse("done") gives {
    // "response_type": "command", "status": "200", "message": "done" }.
    return "{ \"response_type\": \"" + responseType + "\", \"status\": \"" + status + "\", \"message\": \"" +
           message + "\" }";
}

std::string DistributedNotifications::createCommandOkResponse(const std::string& message) {
    return createResponseWithResponseType("command", "200", message);
}

std::string DistributedNotifications::createCommandErrorResponse(const std::string& message) {
    return createResponseWithResponseType("command", "400", message);
}

void DistributedNotifications::notifyMessageWithJsonResponse(const std::string& jsonResponse,
                                                             const std::string& callbackName) {
    if (requester_.empty()) {
        NV_LOG_ERROR("[DistributedNotifications notifyMessageWithJsonResponse] - no request is being handled, the "
                     "reply on {} goes nowhere",
                     callbackName);
        return;
    }
    Error error;
    // The reply goes to the requester's bus name alone, with an empty object and the text under
    // "message"; a failed post is only logged.
    if (!center_->postNotificationTo(requester_, callbackName, "", {{"message", jsonResponse}}, &error))
        NV_LOG_ERROR("[DistributedNotifications notifyMessageWithJsonResponse] - the reply on {} was not posted: {}",
                     callbackName, error.description());
}

void DistributedNotifications::notifyCommandOkWithMessage(const std::string& message,
                                                          const std::string& callbackName) {
    NV_LOG_INFO("DistributedNotifications processNotification] - {}", message);
    notifyMessageWithJsonResponse(createCommandOkResponse(message), callbackName);
}

void DistributedNotifications::notifyCommandErrorWithMessage2(const std::string& message,
                                                              const std::string& callbackName) {
    NV_LOG_ERROR("DistributedNotifications processNotification] - {}", message);
    notifyMessageWithJsonResponse(createCommandErrorResponse(message), callbackName);
}

void DistributedNotifications::notifyCommandErrorWithMessageAndDisplayDialog(const std::string& message,
                                                                             const std::string& callbackName) {
    // The reply goes out before the dialog is shown, so it does not wait on whatever the dialog
    // does.
    notifyCommandErrorWithMessage2(message, callbackName);
    alertMessages_->displayErrorWindowWithTitle(Messages::getUnableToOpenFileErrorTitle(),
                                                Messages::getFailedToValidateDownload());
}

std::string DistributedNotifications::printableRequestDataFromDict(const nlohmann::json& request) {
    // Values under the keys from intakeMaskedKeys are masked before printing; the empty text is
    // logged if serialization fails.
    const nlohmann::json masked = NUVUtils::obfuscateStringPropertiesWithKeys(request, intakeMaskedKeys(), kVisibleLength);
    return writeJson(masked, kPrettyIndent).value_or(std::string());
}

}  // namespace nuv
