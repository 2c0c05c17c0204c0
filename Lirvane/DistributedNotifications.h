#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Lirvane/LaunchApplicationCommand.h"
#include "platform/DistributedNotificationCenter.h"

namespace nuv {

class NUVAlertMessages;
class NUVEditApi;

// Nuv Edit's request intake. The local communication server posts each
// request as the notification "NuvEditLocalServerMessage" with the object
// "com.nuv.nuvlocalserver" to Nuv Edit alone; the intake takes it only from
// the sender that owns the server's bundle identifier, decodes its JSON (at
// most 64 levels deep), chooses by "command_type", then "request_type", then
// "command", and answers on the request's reply name to the requester alone.
//
// Requests are handled on the main thread, one at a time and synchronously:
// one that arrives while a request is being handled, or while a modal alert
// or prompt is open, waits and is handled after it, in order.
class DistributedNotifications {
public:
    static constexpr const char* kRequestNotificationName = "NuvEditLocalServerMessage";
    static constexpr const char* kRequestObject = "com.nuv.nuvlocalserver";

    // Registers for the requests on the registry's DistributedNotificationCenter;
    // call it on the main thread. Launch requests go to `launchCommand`. The
    // intake makes its own NUVEditApi unless one is given.
    explicit DistributedNotifications(std::shared_ptr<LaunchApplicationCommand> launchCommand,
                                      std::shared_ptr<NUVEditApi> nuvEditApi = nullptr);
    // Stops observing; on the main thread.
    ~DistributedNotifications();

    DistributedNotifications(const DistributedNotifications&) = delete;
    DistributedNotifications& operator=(const DistributedNotifications&) = delete;

    // The whole handling of one request.
    void processNotification(const DistributedNotification& notification);

    // --- Replies ------------------------------------------------------------
    // "{ "response_type": "<type>", "status": "<status>", "message": "<message>" }",
    // the message inserted as it is.
    static std::string createResponseWithResponseType(const std::string& responseType, const std::string& status,
                                                      const std::string& message);
    static std::string createCommandOkResponse(const std::string& message);
    static std::string createCommandErrorResponse(const std::string& message);

    // Posts the reply text on `callbackName` to the sender of the request
    // being handled, and to nobody when no request is being handled.
    void notifyMessageWithJsonResponse(const std::string& jsonResponse, const std::string& callbackName);
    void notifyCommandOkWithMessage(const std::string& message, const std::string& callbackName);
    void notifyCommandErrorWithMessage2(const std::string& message, const std::string& callbackName);
    // The error reply, then the one error dialog of a request that failed.
    void notifyCommandErrorWithMessageAndDisplayDialog(const std::string& message, const std::string& callbackName);

    // The request with its secrets masked, as pretty-printed JSON, for the log.
    static std::string printableRequestDataFromDict(const nlohmann::json& request);

    // --- Smart-card requests ------------------------------------------------
    void executeNuvSmartCardCommandWithRequestDataDictionary(const nlohmann::json& request,
                                                             const std::string& callbackName);
    // The smart-card component's answer; the empty text when there is none.
    std::string executeNuvSmartCardCommand(const std::string& requestJson);

    // --- Default-application requests --------------------------------------
    // The reply text for the request's "extension": one text, a list of
    // them, or the empty text for any other value.
    std::string createDefaultApplicationResponseforRequestDictionary(const nlohmann::json& request);
    // The display name of the application that opens the extension, or the
    // empty text (deny-listed, unknown or without an application).
    std::string findAppNameForExtension(const std::optional<std::string>& extension);

    // A new open performance dictionary with its starting entries.
    static OpenPerformanceDictionary initializeMetricsOpenWithPerformanceDictionary();

    NUVAlertMessages& alertMessages() const { return *alertMessages_; }
    void setAlertMessages(NUVAlertMessages& alertMessages) { alertMessages_ = &alertMessages; }
    std::shared_ptr<NUVEditApi> nuvEditApi() const { return nuvEditApi_; }
    void setNuvEditApi(std::shared_ptr<NUVEditApi> nuvEditApi) { nuvEditApi_ = std::move(nuvEditApi); }

private:
    void dispatch(const DistributedNotification& notification);

    std::shared_ptr<DistributedNotificationCenter> center_;
    std::shared_ptr<LaunchApplicationCommand> launchCommand_;
    NUVAlertMessages* alertMessages_;
    std::shared_ptr<NUVEditApi> nuvEditApi_;
    DistributedNotificationCenter::ObserverId observer_ = 0;
    // The unique bus name of the sender of the request being handled: where
    // its replies go.
    std::string requester_;
};

}  // namespace nuv
