// The intake's smart-card bridge and its default-application replies.

#include <exception>

#include "Lirvane/Denylist.h"
#include "Lirvane/DistributedNotifications.h"
#include "Lirvane/NUVDefaultAppHandler.h"
#include "Lirvane/SmartCard/SmartCardCommandPort.h"
#include "common/OutsideJson.h"
#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {

// --- Smart-card requests ------------------------------------------------------

void DistributedNotifications::executeNuvSmartCardCommandWithRequestDataDictionary(const nlohmann::json& request,
                                                                                    const std::string& callbackName) {
    NV_LOG_DEBUG("[DistributedNotifications executeNuvSmartCardCommandWithRequestDataDictionary] - executing "
                 "NuvSmartCard command");
    // One try covers serialization and the component call; any std::exception becomes an error
    // reply plus the dialog, as the other failures here do.
    try {
        // writeJson yields nothing when a string in the request is not UTF-8; the check below
        // tests the text it did produce.
        const auto requestData = writeJson(request, 2);
        if (!requestData) {
            notifyCommandErrorWithMessageAndDisplayDialog(
                "Failed to serialize request data: the request holds text that is not UTF-8", callbackName);
            return;
        }
        if (!isValidUtf8(*requestData)) {
            notifyCommandErrorWithMessageAndDisplayDialog("Failed to create JSON string from request data",
                                                          callbackName);
            return;
        }
        const std::string answer = executeNuvSmartCardCommand(*requestData);
        // An empty answer means failure, whether no component exists or the component answered
        // nothing.
        if (answer.empty()) {
            notifyCommandErrorWithMessageAndDisplayDialog("NuvSmartCard command execution failed", callbackName);
            return;
        }
        // The component's answer is passed on unchanged as the reply text.
        notifyMessageWithJsonResponse(answer, callbackName);
    } catch (const std::exception& e) {
        const std::string message = std::string("Exception executing NuvSmartCard command: ") + e.what();
        NV_LOG_ERROR("[DistributedNotifications executeNuvSmartCardCommandWithRequestDataDictionary] - {}", message);
        notifyCommandErrorWithMessageAndDisplayDialog(message, callbackName);
    }
}

std::string DistributedNotifications::executeNuvSmartCardCommand(const std::string& requestJson) {
    NV_LOG_DEBUG("[DistributedNotifications executeNuvSmartCardCommand] - request: {}", requestJson);
    const auto wrapper = SmartCardCommandPort::shared();
    if (!wrapper) {
        NV_LOG_ERROR("[DistributedNotifications executeNuvSmartCardCommand] - no smart-card component");
        return {};
    }
    std::string answer = wrapper->executeCommand(requestJson);
    NV_LOG_DEBUG("[DistributedNotifications executeNuvSmartCardCommand] - answer: {}", answer);
    return answer;
}

// --- Default-application requests --------------------------------------------

std::string DistributedNotifications::findAppNameForExtension(const std::optional<std::string>& extension) {
    NV_LOG_DEBUG("[DistributedNotifications processNotification] - processing get_default_application request for "
                 "filetype: {}",
                 extension.value_or("(null)"));
    // An absent or empty extension yields the empty name, so the reply carries "" for it.
    if (!extension || extension->empty()) {
        NV_LOG_WARNING("[DistributedNotifications processNotification] - extension value no good, skipping");
        return {};
    }
    // The deny list is checked before the lookup, so a refused extension never reaches the
    // default-app handler and reads like one with no application.
    if (Denylist::isRefusedExtension(*extension)) {
        NV_LOG_WARNING("[DistributedNotifications findAppNameForExtension] - Extension {} is a forbidden file type",
                       *extension);
        return {};
    }
    const auto name = NUVDefaultAppHandler::defaultAppForExtension(extension);
    if (!name) {
        NV_LOG_WARNING("[DistributedNotifications processNotification] - no app for filetype: {}", *extension);
        return {};
    }
    NV_LOG_INFO("[DistributedNotifications processNotification] - found app: {} for filetype: {}", *name, *extension);
    return *name;
}

std::string DistributedNotifications::createDefaultApplicationResponseforRequestDictionary(
    const nlohmann::json& request) {
    const auto found = request.find("extension");
    // With no "extension" the empty text is returned, and dispatch still posts it as the reply.
    if (found == request.end()) return {};
    // The extensions and names go into the text as they are, unescaped.
    if (found->is_string()) {
        const std::string extension = found->get<std::string>();
        return "{ \"response_type\": \"request\", \"default_application_name\": { \"" + extension + "\": \"" +
               findAppNameForExtension(extension) + "\" } }";
    }
    if (!found->is_array()) return {};
    std::string reply = "{ \"response_type\": \"request\", \"default_application_name\": [ ";
    bool any = false;
    // Worked example: ["doc", 5, "txt"] adds entries for doc and txt and skips 5, leaving the text
    // ending in "}, ".
    for (const nlohmann::json& element : *found) {
        if (!element.is_string()) continue;  // a value that names no extension is left out
        const std::string extension = element.get<std::string>();
        reply += "{ \"" + extension + "\": \"" + findAppNameForExtension(extension) + "\" }, ";
        any = true;
    }
    // size() - 2 is the comma of the trailing ", ", so only the space survives; an empty or
    // all-skipped list returns "[  ] }" untouched.
    if (any) reply.erase(reply.size() - 2, 1);  // the last entry's comma
    return reply + " ] }";
}

}  // namespace nuv
