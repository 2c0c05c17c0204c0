/*
 * Turns a launch_application request into the download and opening of one file.
 * executeLaunchApplicationCommand reads the request's fields, replies to the sender at once, and
 * records timings and results in a performance object shared with later steps.
 * launchApplicationForFileID hands the rest to an asynchronous NUVRemoteFileOperations: the
 * one-time code is redeemed first, then prepareOpeningUnderLock runs under the file id's lock,
 * looks up the current user, asks for consent when the request requires it, and only then keeps
 * the new tokens and writes the request's settings into the file's control record. Every stop on
 * the way sends the open-with metric together with its reason.
 */
#include "Lirvane/NUVLaunchCommand.h"

#include "Lirvane/DistributedNotifications.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Utilities/NUVUtils.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/PropertyList.h"

namespace nuv {
namespace {

// Only a string under the key counts; a number, a null or a missing key all give nothing, so the
// caller's default applies.
std::optional<std::string> textOf(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only the first "%@" is filled in; a format without one comes back unchanged.
std::string fillFormat(const std::string& format, const std::string& value) {
    std::string text = format;
    if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

// A null authentication manager or API falls back to the shared manager and to a fresh API made
// from the resolved services.
NUVLaunchCommand::NUVLaunchCommand(EditingServices services, NUVAuthenticationManager* authentication,
                                   std::shared_ptr<NUVEditApi> nuvEditApi)
    : services_(services.resolved()),
      authentication_(authentication ? authentication : &NUVAuthenticationManager::sharedInstance()),
      nuvEditApi_(nuvEditApi ? std::move(nuvEditApi) : services_.makeEditApi()) {}

// A missing key means consent is not asked. A number counts when it is non-zero, so 0 and 0.0 read
// as false and 0.5 as true; a string is read as a property-list value.
bool NUVLaunchCommand::requireConsentFrom(const nlohmann::json& request) {
    auto it = request.find("require_consent");
    if (it == request.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return plist::Value(it->get<std::string>()).toBool();
    // null, a list or an object: the safe reading asks the user.
    return true;
}

// An empty string passes here and is stopped later in launchApplicationForFileID; a number, "a/b"
// or ".." is refused before anything is written.
bool NUVLaunchCommand::isUsableFileId(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const std::string& id = value.get_ref<const std::string&>();
    return id.find('/') == std::string::npos && id.find('\0') == std::string::npos && id != "." && id != "..";
}

void NUVLaunchCommand::executeLaunchApplicationCommandWithRequestDataDictionary(
    DistributedNotifications& intake, const nlohmann::json& request, const std::string& callbackName,
    OpenPerformanceDictionary openPerformance) {
    // An API held by the intake replaces this command's own, so the user lookup later goes through
    // it.
    if (auto api = intake.nuvEditApi()) nuvEditApi_ = std::move(api);
    // Both replies capture intake and callbackName by reference; they are called only inside
    // executeLaunchApplicationCommand, before this method returns.
    Replies replies{[&](const std::string& message) { intake.notifyCommandOkWithMessage(message, callbackName); },
                    [&](const std::string& message) {
                        intake.notifyCommandErrorWithMessageAndDisplayDialog(message, callbackName);
                    }};
    executeLaunchApplicationCommand(request, callbackName, std::make_shared<nlohmann::json>(std::move(openPerformance)),
                                    replies);
}

void NUVLaunchCommand::executeLaunchApplicationCommand(const nlohmann::json& request,
                                                       const std::string& callbackName,
                                                       SharedOpenPerformance openPerformance, const Replies& replies) {
    (void)callbackName;
    // The performance object is shared with the download's callbacks, so a caller that passes none
    // still gets one to fill.
    if (!openPerformance) openPerformance = std::make_shared<nlohmann::json>(nlohmann::json::object());
    nlohmann::json& performance = *openPerformance;
    // A request that is not an object, or that lacks command_type, yields null, which dumps as
    // "null" and is answered with "Unrecognized command: null.".
    const nlohmann::json commandType = request.is_object() && request.contains("command_type")
                                           ? request["command_type"]
                                           : nlohmann::json();
    const std::string commandText = commandType.is_string() ? commandType.get<std::string>() : commandType.dump();
    NV_LOG_DEBUG("[DistributedNotifications executeLaunchApplicationCommandWithRequestDataDictionary] - received "
                 "command: {}",
                 commandText);
    if (commandType != "launch_application") {
        replies.errorWithDialog(fillFormat("Unrecognized command: %@.", commandText));
        NuvToolsMetricsImpl::metricForEmptyMandatoryField("Unrecognized command");
        return;
    }

    const bool requireConsent = requireConsentFrom(request);
    const std::optional<std::string> origin = textOf(request, "origin");
    std::optional<nlohmann::json> domains;
    if (auto it = request.find("domains"); it != request.end() && it->is_array()) domains = *it;
    const std::optional<std::string> browserType = textOf(request, "browser_type");
    std::uint64_t timestamp = 0;
    // An integer is taken as it is; a float within about ±9.2e18 is truncated (1.7e12 becomes
    // 1700000000000), and a larger one gives 0. A non-number leaves 0.
    if (auto it = request.find("timestamp"); it != request.end() && it->is_number()) {
        const double value = it->get<double>();
        const std::int64_t whole = it->is_number_integer() ? it->get<std::int64_t>()
                                   : (value >= -9.2e18 && value <= 9.2e18) ? static_cast<std::int64_t>(value)
                                                                            : 0;
        timestamp = static_cast<std::uint64_t>(whole);
    }
    performance[kRequestTimestamp] = timestamp;

    // A missing token scope falls back to the folder scope; a missing link or access code becomes
    // an empty string, and that is what the performance object records.
    const std::string tokenScope = textOf(request, "token_scope").value_or(kTokenScopeFolderValue);
    const std::string sharedLink = textOf(request, "shared_link").value_or("");
    const std::string sharedAccessCode = textOf(request, "shared_access_code").value_or("");
    performance[kSharedLink] = sharedLink;
    performance[kSharedAccessCode] = sharedAccessCode;

    const nlohmann::json fileIdValue = request.contains("file_id") ? request["file_id"] : nlohmann::json();
    const bool fileIdUsable = isUsableFileId(fileIdValue);
    const std::optional<std::string> authCode = textOf(request, "auth_code");
    // Checks presence only, auth code first, so a request missing both reports "Could not found
    // auth_code."; an empty string still passes here.
    if (!authCode || !fileIdUsable) {
        const std::string message = fillFormat("Could not found %@.", !authCode ? "auth_code" : "file_id");
        performance[kResultDetails] = message;
        NuvToolsMetricsImpl::metricForPerformanceOpenWith(performance);
        NuvToolsMetricsImpl::metricForEmptyMandatoryField(!authCode ? "Launch Application AuthCode"
                                                                    : "Launch Application FileID");
        replies.errorWithDialog(message);
        return;
    }
    const std::string fileId = fileIdValue.get<std::string>();
    // The sender is told only that the request was decoded, before the download starts; this ok
    // says nothing of whether the file will open.
    replies.ok("Could decode launch_application.");
    launchApplicationForFileID(fileId, *authCode, requireConsent, origin, domains, browserType, sharedAccessCode,
                               {tokenScope, sharedLink}, openPerformance);
}

void NUVLaunchCommand::launchApplicationForFileID(const std::string& fileID, const std::string& authCode,
                                                  bool requireConsent, const std::optional<std::string>& origin,
                                                  const std::optional<nlohmann::json>& allowedDomains,
                                                  const std::optional<std::string>& userAgent,
                                                  const std::string& sharedAccessCode, const RecordSettings& settings,
                                                  SharedOpenPerformance openPerformance) {
    NV_LOG_INFO("[DistributedNotifications launchApplicationForFileID] - File download request received from local "
                "webserver");
    // Logs the reason, stores it as the result details and sends the open-with metric; it does not
    // return from the caller, so each caller returns right after it.
    const auto stop = [openPerformance](const std::string& text) {
        NV_LOG_WARNING("{}", text);
        (*openPerformance)[kResultDetails] = text;
        NuvToolsMetricsImpl::metricForPerformanceOpenWith(*openPerformance);
    };
    // An empty code or id passes the presence checks upstream and ends here, with no download and
    // no reply beyond the earlier ok.
    if (authCode.empty()) {
        stop("[DistributedNotifications launchApplicationForFileID] - Empty auth code from notification, aborting "
             "download");
        return;
    }
    if (fileID.empty()) {
        stop("[DistributedNotifications launchApplicationForFileID] - Empty file id from notification, aborting "
             "download");
        return;
    }
    // Everything written for the file id (its record, its tokens) is written
    // on the download's thread under the file id's lock, which the download
    // keeps: a removal of the entry or an upload running now finishes first,
    // and a removal that comes later sees the entry opened. The one-time code
    // is redeemed on that thread before the wait for the lock, which may
    // outlast the code's life; its tokens are kept only under the lock. The
    // main thread never waits for that lock.
    auto operations = std::make_shared<NUVRemoteFileOperations>(services_);
    // Keeps the operations object referenced by the command after this method returns.
    lastDownload_ = operations;
    // The grant is shared by both callbacks: the first fills in tokens or an error before the
    // lock, the second reads them under it. Both callbacks use this, so the command must stay
    // alive until they have run.
    auto grant = std::make_shared<Grant>();
    operations->openAsyncForFileID(
        fileID,
        [this, authCode, grant] {
            grant->tokens = authentication_->requestAuthTokenFromAuthCode(authCode, &grant->error);
        },
        [this, fileID, grant, requireConsent, origin, allowedDomains, userAgent, sharedAccessCode, settings,
         openPerformance, stop] {
            return prepareOpeningUnderLock(fileID, *grant, requireConsent, origin, allowedDomains, userAgent,
                                           sharedAccessCode, settings, *openPerformance, stop);
        },
        openPerformance);
}

bool NUVLaunchCommand::prepareOpeningUnderLock(const std::string& fileID, const Grant& grant, bool requireConsent,
                                               const std::optional<std::string>& origin,
                                               const std::optional<nlohmann::json>& allowedDomains,
                                               const std::optional<std::string>& userAgent,
                                               const std::string& sharedAccessCode, const RecordSettings& settings,
                                               nlohmann::json& performance,
                                               const std::function<void(const std::string&)>& stop) {
    // Every token failure ends the same way: it is logged, stopped with the error text, an error
    // window is shown, and false is returned.
    const auto grantFailed = [&](const Error& error) {
        NV_LOG_ERROR("Procure AuthToken From Auth Code failed (error: {})", error.description());
        stop("[DistributedNotifications launchApplicationForFileID] - Error retrieving access token, aborting "
             "download: " +
             error.description());
        services_.alertMessages->displayErrorWindowWithTitle(Messages::getCantOpenFileErrorTitle(),
                                                             Messages::getCantOpenFileErrorMessage());
        return false;
    };
    // Any error code or domain counts as a failure, even when tokens came back with it.
    if (grant.error.code != 0 || !grant.error.domain.empty()) return grantFailed(grant.error);
    // No tokens and no error is only logged: the opening goes on without new tokens, and the
    // shared access code is then not saved below.
    if (!grant.tokens) NV_LOG_ERROR("Procure AuthToken From Auth Code failed (error: {})", grant.error.description());
    // The current user and the consent are asked with the new tokens and the
    // request's shared access code and link, held apart from the file's
    // records; nothing of the request is written for the file until the
    // opening goes on, so a refused or failed opening leaves its token
    // record, its control record and its control folder as they were.
    std::optional<NUVAuthenticationManager::HeldTokens> held;
    // HeldTokens holds the tokens and the request's code and link apart from the file's records
    // until keep is called after consent.
    if (grant.tokens) held.emplace(*authentication_, fileID, *grant.tokens, sharedAccessCode, settings.sharedLink);

    std::shared_ptr<const NUVUser> user;
    const std::int64_t result = nuvEditApi_->getCurrentUserForFileID(fileID, &user);
    // The user id is recorded only for a zero result with a user; otherwise the consent metric
    // below sends an empty user_id.
    if (result == 0 && user) performance[kUserId] = user->userId().value_or("");
    NuvToolsMetricsImpl::metricForOSLocale(user ? user->userId() : std::nullopt);

    if (requireConsent) {
        MetricParams info;
        if (origin) info["origin_domain"] = *origin;
        // The domain list is sent as JSON text indented by two spaces.
        if (allowedDomains) info["whitelisted_domains"] = allowedDomains->dump(2);
        info["user_id"] = performance.contains(kUserId) && performance[kUserId].is_string()
                              ? performance[kUserId].get<std::string>()
                              : "";
        info["file_id"] = fileID;
        if (userAgent) info["user_agent"] = *userAgent;
        // The same info goes with every element metric: one is sent before the question and one
        // after the answer.
        NuvToolsMetricsImpl::metricForOpenWithElement(1, info);
        if (!getConsentFromUserWithOrigin(origin)) {
            NuvToolsMetricsImpl::metricForOpenWithElement(3, info);
            performance[kResultDetails] = fillFormat(
                "[DistributedNotifications launchApplicationForFileID] - User denied request from domain %@",
                origin.value_or("(null)"));
            NuvToolsMetricsImpl::metricForPerformanceOpenWith(performance);
            // Returns before keep, so after a refusal the held tokens are never stored and no
            // control field is written.
            return false;
        }
        NuvToolsMetricsImpl::metricForOpenWithElement(2, info);
    }
    if (held) {
        Error error;
        // A failure to keep the tokens is handled like a failed grant, and nothing below is
        // written.
        if (!held->keep(&error)) return grantFailed(error);
    }
    // The opening goes on: the request's settings become the file's.
    NUVLocalFileOperations& ops = *services_.localFileOps;
    // The control folder is created before any field in it is saved or deleted.
    ops.createControlFolderForFileId(fileID);
    ops.saveControl(fileID, kTokenScopeControlFieldName, plist::Value(settings.tokenScope));
    ops.saveControl(fileID, kSharedLinkControlFieldName, plist::Value(settings.sharedLink));
    NV_LOG_DEBUG("[DistributedNotifications executeLaunchApplicationCommandWithRequestDataDictionary] - Remove deletion "
                 "mark from file metadata: {}",
                 fileID);
    ops.deleteControl(fileID, kDeletedControlFieldName);
    // A new download starts the working copy afresh: its saves go to the service again.
    ops.deleteControl(fileID, kDesktopSavesControlFieldName);
    if (held) {
        NV_LOG_INFO("[DistributedNotifications launchApplicationForFileID] - sharedAccessCode not null saving {}",
                    NUVUtils::obfuscateWithVisibleLength(sharedAccessCode, 4));
        ops.saveControl(fileID, kSharedAccessCodeControlFieldName, plist::Value(sharedAccessCode));
    }
    NV_LOG_INFO("[DistributedNotifications launchApplicationForFileID] - downloading fileID: {}", fileID);
    return true;
}

bool NUVLaunchCommand::getConsentFromUserWithOrigin(const std::optional<std::string>& origin) {
    // With an origin, the alert names it; without one, the generic title and message are used, and
    // a refusal is logged with "(null)".
    const std::string title = origin ? Messages::getRequireConsentAlertWithOriginTitle(origin)
                                     : Messages::getRequireConsentAlertWithoutOriginTitle();
    const std::string message = origin ? Messages::getRequireConsentAlertInfoWithOriginMessage(origin)
                                       : Messages::getRequireConsentAlertInfoWithoutOriginMessage();
    // Runs on the download's thread while the file id's lock is held, so other work on this file
    // id waits until the user answers.
    const bool approved = services_.alertMessages->displayConsentWindowWithTitle(title, message);
    if (!approved) {
        NV_LOG_WARNING("[DistributedNotifications executeLaunchApplicationCommandWithRequestDataDictionary] - User "
                       "denied request from domain {}",
                       origin.value_or("(null)"));
    }
    return approved;
}

}  // namespace nuv
