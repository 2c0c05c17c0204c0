/*
 * Carries requests from the extension's socket to `FinderSync` and back. `handlePrincipal` passes
 * item queries to `FinderSync`, which either returns a value or fills a refusal text. `connect`
 * asks `FinderSync` to accept a listener endpoint and wraps the collaboration document it returns
 * in a per-connection session. The session maps each operation name to one call on that document
 * and turns the values from the completion into JSON with `errorValue`, `textValue` and
 * `dateValue`. Long calls also stream their `Progress` through the replier. When the connection
 * closes, the session tells `FinderSync` the endpoint is gone, if `FinderSync` still exists.
 */
#include "TessaroFinderSyncExtension/FinderSyncService.h"

#include <chrono>

#include "TessaroFinderSyncExtension/FinderSync.h"

namespace nuv::finderext {

using Json = nlohmann::json;

namespace {

// An empty error becomes JSON null, so a success reads {"error": null}; otherwise only the domain
// and code are sent.
Json errorValue(const CollabError& error) {
    if (!error) return nullptr;
    return Json{{"domain", error->domain}, {"code", error->code}};
}

// Missing text becomes null rather than an empty string, so the client can tell an absent value
// from an empty one.
Json textValue(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json dateValue(const std::optional<CollabDate>& date) {
    if (!date) return nullptr;
    // The count is in seconds as a double, so fractions survive: 1.5 seconds after the epoch of
    // the `CollabDate` clock gives 1.5.
    return std::chrono::duration<double>(date->time_since_epoch()).count();
}

// Progress goes out as it changes; the answer ends the request.
void report(const std::shared_ptr<Progress>& progress, const Replier& replier) {
    // An operation that gives no progress sends only its final answer.
    if (!progress) return;
    // The replier is captured by value, so progress can be sent after `handle` returns.
    // `setObserver` calls the observer at once when some work is already done, so units finished
    // before this call are still reported.
    progress->setObserver([replier](std::int64_t completed, std::int64_t total) { replier.progress(completed, total); });
}

// One per accepted connection. It owns the collaboration document and holds `FinderSync` weakly,
// so an open connection does not keep `FinderSync` alive.
class CollaborationSession : public ProtocolSession {
public:
    CollaborationSession(std::weak_ptr<FinderSync> finderSync, std::string endpoint,
                         std::shared_ptr<CollabFile> object)
        : finderSync_(std::move(finderSync)), endpoint_(std::move(endpoint)), object_(std::move(object)) {}

    // Each answering branch copies the replier into the document's completion, which answers
    // whenever the document calls back. The environment-type and in-use operations send no answer
    // at all.
    void handle(const Request& request, const Replier& replier) override {
        CollabFile& object = *object_;
        const std::string& op = request.op;
        if (op == kFetchVersionAndCapabilitiesOp) {
            object.fetchVersionAndCapabilitiesWithCompletionHandler(
                [replier](std::uint64_t version, std::uint64_t capabilities, CollabError error) {
                    replier.answer({{"version", version}, {"capabilities", capabilities}, {"error", errorValue(error)}});
                });
        } else if (op == kSetEnvironmentTypeOp) {
            // `get<std::uint64_t>()` throws when "type" is not a number.
            object.setEnvironmentType(request.message["type"].get<std::uint64_t>());
        } else if (op == kFetchCollaborationTokenOp) {
            report(object.fetchCollaborationTokenWithCompletionHandler(
                       [replier](std::optional<std::string> fileProviderIdentifier,
                                 std::optional<std::string> documentIdentifier, std::optional<std::string> accessToken,
                                 std::optional<CollabDate> expirationDate, CollabError error) {
                           replier.answer({{"fileProviderIdentifier", textValue(fileProviderIdentifier)},
                                           {"documentIdentifier", textValue(documentIdentifier)},
                                           {"accessToken", textValue(accessToken)},
                                           {"expirationDate", dateValue(expirationDate)},
                                           {"error", errorValue(error)}});
                       }),
                   replier);
        } else if (op == kFetchLatestRevisionOp) {
            report(object.fetchLatestRevisionWithCompletionHandler(
                       [replier](CollabError error) { replier.answer({{"error", errorValue(error)}}); }),
                   replier);
        } else if (op == kRefreshSharingStateOp) {
            report(object.refreshSharingStateWithCompletionHandler(
                       [replier](CollabError error) { replier.answer({{"error", errorValue(error)}}); }),
                   replier);
        } else if (op == kFetchPrivacyStateOp) {
            report(object.fetchPrivacyStateWithCompletionHandler(
                       [replier](bool ownerAllowed, bool userAllowed, std::optional<std::string> url, CollabError error) {
                           replier.answer({{"ownerAllowed", ownerAllowed},
                                           {"userAllowed", userAllowed},
                                           {"privacySettingsURL", textValue(url)},
                                           {"error", errorValue(error)}});
                       }),
                   replier);
        } else if (op == kDocumentIsInUseOp) {
            // Like setting the environment type, this sends no answer.
            object.documentIsInUseWithTimeout(request.message["timeout"].get<double>());
        } else if (op == kFetchFileProviderIdentifierOp) {
            object.fetchFileProviderIdentifierWithCompletionHandler(
                [replier](std::optional<std::string> identifier, CollabError error) {
                    replier.answer({{"fileProviderIdentifier", textValue(identifier)}, {"error", errorValue(error)}});
                });
        } else if (op == kFetchURLForSharingFileOp) {
            object.fetchURLForSharingFileWithCompletionHandler(
                [replier](std::optional<std::string> url, CollabError error) {
                    replier.answer({{"url", textValue(url)}, {"error", errorValue(error)}});
                });
        } else {
            // Any operation name not matched above is refused rather than ignored, so the client
            // always gets a reply.
            replier.refuse("unknown operation");
        }
    }

    void closed() override {
        // `lock` fails once `FinderSync` is destroyed, and then there is no one to notify.
        if (auto finderSync = finderSync_.lock()) finderSync->connectionInvalidated(endpoint_);
    }

private:
    // Weak, so that a session cannot extend the lifetime of `FinderSync`.
    std::weak_ptr<FinderSync> finderSync_;
    // Passed back to `connectionInvalidated` so `FinderSync` knows which listener closed.
    std::string endpoint_;
    // The document returned by `listenerShouldAcceptNewConnection`; every operation of this
    // session runs on it.
    std::shared_ptr<CollabFile> object_;
};

}  // namespace

FinderSyncService::FinderSyncService(std::shared_ptr<FinderSync> finderSync) : finderSync_(std::move(finderSync)) {}

// Every branch passes `&refusal`. An empty optional from `FinderSync` means failure, and the text
// it wrote there is forwarded as the refusal.
void FinderSyncService::handlePrincipal(const Request& request, const Replier& replier) {
    // This is read before the operation is checked, so every principal request needs a string
    // "item"; `get<std::string>()` throws otherwise.
    const std::string item = request.message["item"].get<std::string>();
    std::string refusal;
    if (request.op == kSupportedServiceNamesOp) {
        if (auto names = finderSync_->supportedServiceNamesForItemWithURL(item, &refusal))
            replier.answer({{"serviceNames", *names}});
        else
            replier.refuse(refusal);
    } else if (request.op == kMakeListenerEndpointOp) {
        if (auto endpoint = finderSync_->makeListenerEndpointForServiceName(
                request.message["serviceName"].get<std::string>(), item, &refusal))
            replier.answer({{"endpoint", *endpoint}});
        else
            replier.refuse(refusal);
    } else if (request.op == kValuesForAttributesOp) {
        // "keys" must be an array of strings, or `get` throws.
        const auto keys = request.message["keys"].get<std::vector<std::string>>();
        if (auto values = finderSync_->valuesForAttributes(keys, item, &refusal))
            replier.answer({{"values", *values}});
        else
            replier.refuse(refusal);
    } else {
        replier.refuse("unknown operation");
    }
}

// Returns null, with `refusal` filled by `FinderSync`, when the endpoint is not accepted.
std::shared_ptr<ProtocolSession> FinderSyncService::connect(const std::string& endpoint, std::string* refusal) {
    auto object = finderSync_->listenerShouldAcceptNewConnection(endpoint, refusal);
    if (!object) return nullptr;
    // The shared `finderSync_` converts to the session's weak pointer here.
    return std::make_shared<CollaborationSession>(finderSync_, endpoint, std::move(object));
}

}  // namespace nuv::finderext
