#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Lirvane/EditingServices.h"
#include "Lirvane/LaunchApplicationCommand.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "platform/Error.h"

namespace nuv {

class NUVAuthenticationManager;
class NUVEditApi;

// The launch-application command: checks and decodes a launch request,
// answers the page, and then, on a thread of its own, exchanges the
// authorization code for tokens at once and, once it holds the file id's
// lock, fetches the current user, asks for consent when the request requires
// it (on the main thread), and only then keeps the tokens, records the
// request's settings in the file's control record and downloads.
class NUVLaunchCommand final : public LaunchApplicationCommand {
public:
    // How the intake answers the request being handled.
    struct Replies {
        std::function<void(const std::string& message)> ok;
        std::function<void(const std::string& message)> errorWithDialog;
    };

    // Null members are the process's own: the shared authorization manager
    // and a new NUVEditApi for the current-user call.
    explicit NUVLaunchCommand(EditingServices services = {}, NUVAuthenticationManager* authentication = nullptr,
                              std::shared_ptr<NUVEditApi> nuvEditApi = nullptr);

    // The intake's entry: replies go through the intake to the requester of
    // the request being handled; the current user is asked through the
    // intake's NUVEditApi when it has one.
    void executeLaunchApplicationCommandWithRequestDataDictionary(DistributedNotifications& intake,
                                                                  const nlohmann::json& request,
                                                                  const std::string& callbackName,
                                                                  OpenPerformanceDictionary openPerformance) override;

    // The same with the replies given: decoding, the OK or error reply, then the work after it.
    void executeLaunchApplicationCommand(const nlohmann::json& request, const std::string& callbackName,
                                         SharedOpenPerformance openPerformance, const Replies& replies);
    // What the request sets in the file's control record.
    struct RecordSettings {
        std::string tokenScope;
        std::string sharedLink;
    };
    // Starts the opening on a thread of its own, which redeems the code, then
    // takes the file id's lock before it writes anything for the file id and
    // keeps it until the download ends.
    void launchApplicationForFileID(const std::string& fileID, const std::string& authCode, bool requireConsent,
                                    const std::optional<std::string>& origin,
                                    const std::optional<nlohmann::json>& allowedDomains,
                                    const std::optional<std::string>& userAgent, const std::string& sharedAccessCode,
                                    const RecordSettings& settings, SharedOpenPerformance openPerformance);
    bool getConsentFromUserWithOrigin(const std::optional<std::string>& origin);

    // How a request's "require_consent" reads: a boolean or number as itself,
    // a text as the platform's text-to-boolean conversion, null, a list or an
    // object as true, and a missing value as false.
    static bool requireConsentFrom(const nlohmann::json& request);
    // A text that can stand as one folder name.
    static bool isUsableFileId(const nlohmann::json& value);

    // The download started by the last request (tests wait on it).
    std::shared_ptr<NUVRemoteFileOperations> lastDownload() const { return lastDownload_; }

private:
    // What the authorization-code grant gave, before anything of it is kept.
    struct Grant {
        std::optional<nlohmann::json> tokens;
        Error error;
    };
    // With the file id's lock held: the current user, the consent, then the
    // grant's tokens kept and the request's settings recorded; true when the
    // download may go on.
    bool prepareOpeningUnderLock(const std::string& fileID, const Grant& grant, bool requireConsent,
                                 const std::optional<std::string>& origin,
                                 const std::optional<nlohmann::json>& allowedDomains,
                                 const std::optional<std::string>& userAgent, const std::string& sharedAccessCode,
                                 const RecordSettings& settings, nlohmann::json& performance,
                                 const std::function<void(const std::string&)>& stop);

    EditingServices services_;
    NUVAuthenticationManager* authentication_;
    std::shared_ptr<NUVEditApi> nuvEditApi_;
    std::shared_ptr<NUVRemoteFileOperations> lastDownload_;
};

}  // namespace nuv
