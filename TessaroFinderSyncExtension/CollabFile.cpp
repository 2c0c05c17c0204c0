/*
 * Models one synced file for a collaboration protocol. load() reads the file's identifiers and
 * sharing state from the proxy into fields guarded by mutex_, and the protocol methods answer from
 * those fields through completion handlers. Token fetching, sharing refresh and privacy state run
 * as jobs on the work queue. Each job holds a shared_ptr to the file and returns a one-unit
 * Progress, which is marked complete before the handler runs. The remaining answers run on the
 * caller's thread. Instances must come from initWithFileUrl, so that shared_from_this works and
 * load runs.
 */
#include "TessaroFinderSyncExtension/CollabFile.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVFormEncoding.h"
#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/WorkQueue.h"
#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "platform/Preferences.h"

namespace nuv {
namespace {

// fetchVersionAndCapabilities returns these two values unchanged.
constexpr std::uint64_t kProtocolVersion = 1;
constexpr std::uint64_t kCapabilities = 62;  // bits 1 to 5
// The upper bound, in seconds, for documentIsInUseWithTimeout; a longer time-out is ignored.
constexpr double kLongestInUseTimeout = 86400.0;
// The bound, in seconds, applied in both directions to the token lifetime the proxy reports.
constexpr std::int64_t kLongestLifetime = 1'000'000'000;

// Calls a completion handler; one that throws is logged, never passed on.
template <class Handler, class... Args>
void deliver(const char* operation, const Handler& handler, Args&&... args) {
    // An empty handler is skipped, so a caller may pass none.
    if (!handler) return;
    try {
        handler(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[CollabFile {}] - the completion handler failed: {}", operation, e.what());
    } catch (...) {
        NV_LOG_ERROR("[CollabFile {}] - the completion handler failed", operation);
    }
}

// Absent values print as "(null)" in the logs and in description().
std::string describe(const std::optional<std::string>& value) { return value.value_or("(null)"); }

std::string describeDate(const std::optional<CollabDate>& date) {
    if (!date) return "(null)";
    // Formats as local time with a numeric UTC offset. The result fits well within the 64-byte
    // buffer.
    const std::time_t t = std::chrono::system_clock::to_time_t(*date);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
    return text;
}

std::string describeIds(const std::optional<std::set<std::string>>& ids) {
    if (!ids) return "(null)";
    std::string text = "{";
    // A separator is added only once something follows the "{". std::set iterates in ascending
    // order, so the set {b, a} prints as "{a, b}".
    for (const std::string& id : *ids) text += (text.size() > 1 ? ", " : "") + id;
    return text + "}";
}

// The integer value of an answer's lifetime: a number, or a text that starts with one.
std::int64_t integerValue(const nlohmann::json& value) {
    // An integer is returned unchanged. A float is truncated toward zero, so 3600.9 gives 3600,
    // and NaN, infinities or magnitudes of 1e15 and above give 0. The string " -42s" gives -42,
    // "abc" gives 0, and null, bool and other types give 0.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        return std::isfinite(d) && std::fabs(d) < 1e15 ? static_cast<std::int64_t>(d) : 0;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        std::int64_t n = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 1'000'000'000'000'000; ++i) {
            n = n * 10 + (text[i] - '0');
        }
        return negative ? -n : n;
    }
    return 0;
}

// An Error counts as set when it has a domain or a nonzero code. The proxy's out-parameter starts
// as a default Error, which counts as none until the proxy fills it.
bool hasError(const Error& error) { return !error.domain.empty() || error.code != 0; }

}  // namespace

std::shared_ptr<CollabFile> CollabFile::initWithFileUrl(const std::filesystem::path& fileUrl,
                                                        std::shared_ptr<NuvProxyProtocol> nuvProxy,
                                                        CollabFileOptions options) {
    // make_shared comes before load() so that the async methods can later call shared_from_this on
    // a shared-owned object.
    auto file = std::make_shared<CollabFile>(fileUrl, std::move(nuvProxy), std::move(options));
    file->load();
    return file;
}

CollabFile::CollabFile(const std::filesystem::path& fileUrl, std::shared_ptr<NuvProxyProtocol> nuvProxy,
                       CollabFileOptions options)
    : fileUrl_(fileUrl), nuvProxy_(std::move(nuvProxy)), options_(std::move(options)) {
    // Missing options get defaults: the global queue, and the system clock.
    if (!options_.queue) options_.queue = WorkQueue::global();
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    // The app config is consulted only when at least one of these two is missing. A value the
    // caller supplied is never overwritten.
    if (options_.grantType.empty() || options_.appUrl.empty()) {
        const std::shared_ptr<NUVAppConfig> config = NUVAppConfig::sharedInstance();
        if (options_.grantType.empty()) options_.grantType = config->collaborationGrantType();
        if (options_.appUrl.empty()) options_.appUrl = config->webApplicationURL();
    }
    if (options_.errorDomain.empty()) options_.errorDomain = kNuvEditFinderExtensionBundleIdentifier;
    // appUrl() reads this copy under the lock.
    appUrl_ = options_.appUrl;
}

void CollabFile::load() {
    NV_LOG_DEBUG("File URL: {}", fileUrl_.string());
    // The fedRampMode setting is read only to be logged. Nothing here branches on it.
    const bool fedRamp = UserDefaults::suite(NUVUserDefaults::kGroupSuiteName).boolean("fedRampMode");
    NV_LOG_DEBUG("finderext fedRampValue: {}", fedRamp ? 1 : 0);

    std::optional<NuvProxyFileInfo> info;
    // The proxy is read before the lock is taken, so slow I/O never blocks the accessors. With no
    // proxy, or when it throws, the fields keep their defaults.
    if (nuvProxy_) {
        try {
            info = nuvProxy_->getFileInfo(fileUrl_);
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[CollabFile initWithFileUrl] - the file information could not be read: {}", e.what());
        }
    }
    std::lock_guard lock(mutex_);
    if (info) {
        fileProviderIdentifier_ = info->fileProviderIdentifier;
        documentIdentifier_ = info->documentIdentifier;
        collabIds_ = info->collabIds;
        sha1_ = info->localSha1;
        ownerId_ = info->ownerId;
        ownerName_ = info->ownerName;
        userId_ = info->userId;
        sharedLink_ = info->sharedLink;
        // Each flag is true only for the exact text "YES". Any other text, or an absent value,
        // gives false.
        isAccessibleViaSharedLink_ = info->isAccessibleViaSharedLink == "YES";
        canEditPermission_ = info->canEditPermission == "YES";
    }
    isDownloading_ = false;
    // Every load resets the environment to prod, discarding an earlier setEnvironmentType.
    collabEnv_ = "prod";
    NV_LOG_DEBUG("documentId: {}", describe(documentIdentifier_));
    NV_LOG_DEBUG("collabIds: {}", describeIds(collabIds_));
    NV_LOG_DEBUG("sha1: {}", describe(sha1_));
    NV_LOG_DEBUG("ownerId: {} ownerName: {} userId: {}", describe(ownerId_), describe(ownerName_), describe(userId_));
    NV_LOG_DEBUG("isAccessibleViaSharedLink: {}", isAccessibleViaSharedLink_ ? 1 : 0);
    NV_LOG_DEBUG("canEditPermission: {}", canEditPermission_ ? 1 : 0);
    NV_LOG_DEBUG("isDownloading: {}", isDownloading_ ? 1 : 0);
    NV_LOG_DEBUG("sharedLink is: {}", describe(sharedLink_));
    NV_LOG_DEBUG("collabEnv: {}", collabEnv_);
}

// All times, both token expiry and in-use deadlines, come from the clock option, so a supplied
// clock controls them.
CollabDate CollabFile::now() const { return options_.clock(); }

// Errors are made in the configured domain, which defaults to the extension's bundle identifier.
Error CollabFile::ownError(long code) const { return Error(options_.errorDomain, code); }

// --- the protocol

void CollabFile::fetchVersionAndCapabilitiesWithCompletionHandler(VersionAndCapabilitiesHandler completion) {
    NV_LOG_INFO("fetchVersionAndCapabilitiesWithCompletionHandler called");
    // Answers at once, on the caller's thread, with no error.
    deliver("fetchVersionAndCapabilities", completion, kProtocolVersion, kCapabilities, CollabError());
}

void CollabFile::setEnvironmentType(std::uint64_t type) {
    NV_LOG_INFO("setEnvironmentType called with type: {}", type);
    // Only 1 selects dev; 0, 2 and every other value select prod.
    setCollabEnv(type == 1 ? "dev" : "prod");
}

std::shared_ptr<Progress> CollabFile::fetchCollaborationTokenWithCompletionHandler(
    CollaborationTokenHandler completion) {
    NV_LOG_INFO("fetchCollaborationTokenWithCompletionHandler called for: {}", fileUrl_.string());
    auto progress = Progress::make(1);
    const std::optional<CollabDate> expiry = expirationDate();
    const auto threshold = std::chrono::duration<double>(kTknExpirationThreshold);
    // A cached token is reused only while its expiry lies more than kTknExpirationThreshold
    // seconds ahead. If there is no expiry, or the token expires sooner, it is fetched on the
    // queue. The reuse path calls the handler synchronously.
    if (expiry && *expiry - now() > threshold) {
        progress->setCompletedUnitCount(1);
        NV_LOG_DEBUG("fetchCollaborationTokenWithCompletionHandler for: {}", describe(documentIdentifier()));
        deliver("fetchCollaborationToken", completion, fileProviderIdentifier(), documentIdentifier(), accessToken(),
                expiry, CollabError());
        return progress;
    }
    // The captured self keeps the file alive until the job ends, even if the caller has dropped
    // it.
    options_.queue->async([self = shared_from_this(), progress, completion = std::move(completion)] {
        Error error;
        std::optional<nlohmann::json> answer;
        try {
            answer = self->nuvProxy_->getCollabAccessToken(self->fileUrl_, self->options_.grantType,
                                                           self->collabEnv(), &error);
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[CollabFile fetchCollaborationToken] - the exchange failed: {}", e.what());
            // An exception is treated like a missing answer. The failure branch below then decides
            // on the reply error from whatever the proxy put into error.
            answer.reset();
        }
        CollabError replyError;
        // find is called only on an object. Otherwise the default iterator is left, and the
        // condition below never dereferences it because it checks is_object first.
        auto token = answer && answer->is_object() ? answer->find(kCollabAccessTokenKey) : nlohmann::json::iterator();
        if (answer && answer->is_object() && !hasError(error) && token != answer->end() && token->is_string()) {
            NV_LOG_INFO("Successfully downscoped access token!");
            std::int64_t lifetime = 0;
            // With no expires-in entry the lifetime is 0, so expiry equals now and the next call
            // fetches again. An answer of 3600 gives an expiry of now plus one hour.
            if (auto found = answer->find(kCollabTokenExpiresInKey); found != answer->end()) {
                lifetime = integerValue(*found);
            }
            // Within about thirty years either way, so that the date stays a date.
            lifetime = std::clamp<std::int64_t>(lifetime, -kLongestLifetime, kLongestLifetime);
            const CollabDate expiry = self->now() + std::chrono::seconds(lifetime);
            self->setExpirationDate(expiry);
            self->setAccessToken(token->get<std::string>());
            NV_LOG_INFO("Expiration date for downscoped access token: {}", describeDate(expiry));
        } else {
            NV_LOG_ERROR("Could not get access token for document {}. Error: {}",
                         describe(self->documentIdentifier()), hasError(error) ? error.description() : "(null)");
            // When the proxy fails without filling error, the handler gets no error along with
            // whatever token and expiry were cached before, possibly none.
            if (hasError(error)) replyError = Error(error.domain, error.code);
        }
        progress->setCompletedUnitCount(1);
        NV_LOG_DEBUG("fetchCollaborationTokenWithCompletionHandler for: {}", describe(self->documentIdentifier()));
        // Reads through the accessors, so the handler gets the stored state rather than this job's
        // locals.
        deliver("fetchCollaborationToken", completion, self->fileProviderIdentifier(), self->documentIdentifier(),
                self->accessToken(), self->expirationDate(), replyError);
    });
    return progress;
}

std::shared_ptr<Progress> CollabFile::fetchLatestRevisionWithCompletionHandler(CollabErrorHandler completion) {
    NV_LOG_INFO("fetchLatestRevisionWithCompletionHandler for: {}", fileUrl_.string());
    // No queue job or Progress of its own: the proxy's Progress is returned directly. nuvProxy_ is
    // dereferenced without a check here and in every queued job, so those methods need a file that
    // has a proxy.
    return nuvProxy_->fetchLatestRevisionForItemUrl(
        fileUrl_, [completion = std::move(completion)](nlohmann::json, CollabError error) {
            // The revision JSON is ignored. Any error is rebuilt from its domain and code alone,
            // so only those two reach the completion.
            if (error) error = Error(error->domain, error->code);
            deliver("fetchLatestRevision", completion, error);
        });
}

std::shared_ptr<Progress> CollabFile::refreshSharingStateWithCompletionHandler(CollabErrorHandler completion) {
    NV_LOG_INFO("refreshSharingStateWithCompletionHandler for: {}", fileUrl_.string());
    auto progress = Progress::make(1);
    options_.queue->async([self = shared_from_this(), progress, completion = std::move(completion)] {
        std::optional<NuvProxyFileInfo> info;
        try {
            info = self->nuvProxy_->getFileInfo(self->fileUrl_);
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[CollabFile refreshSharingState] - the file information could not be read: {}", e.what());
        }
        // On failure the previous sharing state stays, and the handler still receives no error.
        if (!info) {
            NV_LOG_INFO("Exception on calling remote file operations. Waiting...");
        } else {
            const bool accessible = info->isAccessibleViaSharedLink == "YES";
            const bool canEdit = info->canEditPermission == "YES";
            {
                // The lock covers only the ids and the link. The two flags are written after it is
                // released.
                std::lock_guard lock(self->mutex_);
                self->collabIds_ = info->collabIds;
                self->sharedLink_ = info->sharedLink;
            }
            self->isAccessibleViaSharedLink_ = accessible;
            self->canEditPermission_ = canEdit;
            NV_LOG_INFO("new isAccessibleViaSharedLink: {}", accessible ? 1 : 0);
            NV_LOG_INFO("new Can edit permission is: {}", canEdit ? 1 : 0);
            NV_LOG_INFO("new sharedLink is: {}", info->sharedLink);
        }
        progress->setCompletedUnitCount(1);
        deliver("refreshSharingState", completion, CollabError());
    });
    return progress;
}

std::shared_ptr<Progress> CollabFile::fetchPrivacyStateWithCompletionHandler(PrivacyStateHandler completion) {
    NV_LOG_INFO("fetchPrivacyStateWithCompletionHandler {}", fileUrl_.string());
    auto progress = Progress::make(1);
    options_.queue->async([self = shared_from_this(), progress, completion = std::move(completion)] {
        bool ownerAllowed = false;
        bool userAllowed = false;
        std::optional<std::string> url;
        CollabError error;
        try {
            const std::shared_ptr<const NUVCollabOptInStatus> status =
                self->nuvProxy_->getCollabOptInStatusForPath(self->fileUrl_, self->documentIdentifier());
            // There are three outcomes. No status gives the no-opt-in error. A status without a
            // URL gives the privacy error together with the owner and user flags. A full status
            // gives the flags and the URL with no error.
            if (!status) {
                NV_LOG_DEBUG("[CollabFile fetchPrivacyStateWithCompletionHandler] OptInStatus didn't return any data");
                error = self->ownError(kCollabNoOptInStatusErrorCode);
            } else {
                NV_LOG_DEBUG("[CollabFile fetchPrivacyStateWithCompletionHandler] OptInStatus {}",
                             status->description());
                ownerAllowed = status->ownerOptInStatus();
                userAllowed = status->userOptInStatus();
                if (!status->userOptURL()) {
                    NV_LOG_WARNING("[CollabFile fetchPrivacyStateWithCompletionHandler] - the opt-in status has no "
                                   "opt-in URL");
                    error = self->ownError(kCollabPrivacyStateErrorCode);
                } else {
                    url = *status->userOptURL();
                    NV_LOG_INFO("[CollabFile fetchPrivacyStateWithCompletionHandler] ownerAllowed: {} userAllowed: {} "
                                "privacySettingsURL: {}",
                                ownerAllowed ? 1 : 0, userAllowed ? 1 : 0, *url);
                }
            }
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[CollabFile fetchPrivacyStateWithCompletionHandler] - {}", e.what());
            // The flags keep any value read before the throw.
            url.reset();
            error = self->ownError(kCollabPrivacyStateErrorCode);
        }
        progress->setCompletedUnitCount(1);
        deliver("fetchPrivacyState", completion, ownerAllowed, userAllowed, url, error);
    });
    return progress;
}

void CollabFile::documentIsInUseWithTimeout(double timeout) {
    // 90.5 is accepted and 0 is accepted. 86401, -1 or NaN are ignored, and the previous in-use
    // date is kept.
    if (!std::isfinite(timeout) || timeout < 0 || timeout > kLongestInUseTimeout) {
        NV_LOG_WARNING("documentIsInUseWithTimeout: {} seconds is not a time-out, ignored", timeout);
        return;
    }
    // duration_cast truncates the fractional seconds to the clock's tick.
    const CollabDate until =
        now() + std::chrono::duration_cast<CollabDate::duration>(std::chrono::duration<double>(timeout));
    {
        std::lock_guard lock(mutex_);
        documentIsInUseUntil_ = until;
    }
    NV_LOG_INFO("documentIsInUseWithTimeout: {:f} seconds, document will be in use until {}", timeout,
                describeDate(until));
}

void CollabFile::fetchFileProviderIdentifierWithCompletionHandler(FileProviderIdentifierHandler completion) {
    NV_LOG_INFO("fetchFileProviderIdentifierWithCompletionHandler");
    // Answers synchronously. The identifier may be absent if load() found no file information.
    deliver("fetchFileProviderIdentifier", completion, fileProviderIdentifier(), CollabError());
}

void CollabFile::fetchURLForSharingFileWithCompletionHandler(SharingURLHandler completion) {
    const std::optional<std::string> link = sharedLink();
    const std::optional<std::string> document = documentIdentifier();
    std::optional<std::string> url;
    // Without a document identifier there is nothing to share.
    if ((!link || link->empty()) && document) {
        // A non-empty shared link, or a missing identifier, yields a null URL. Otherwise the URL
        // is the app URL, then "/file/", the encoded identifier, then "/collaborators".
        url = appUrl() + "/file/" + pathSegmentEncode(*document) + "/collaborators";
    }
    NV_LOG_INFO("fetchURLForSharingFileWithCompletionHandler returning URL {} since file shared link is: {}",
                describe(url), describe(link));
    deliver("fetchURLForSharingFile", completion, url, CollabError());
}

void CollabFile::fetchURLForRevealingFileWithCompletionHandler(SharingURLHandler completion) {
    const std::optional<std::string> document = documentIdentifier();
    std::optional<std::string> url;
    // Unlike the sharing URL, this ignores the shared link and needs only the document identifier.
    if (document) url = appUrl() + "/file/" + pathSegmentEncode(*document);
    NV_LOG_INFO("fetchURLForRevealingFileWithCompletionHandler returning URL {} for file", describe(url));
    deliver("fetchURLForRevealingFile", completion, url, CollabError());
}

// --- answers for the principal class

bool CollabFile::isShared() const {
    {
        std::lock_guard lock(mutex_);
        // Non-empty collaborator ids make the file shared. The lock is released before the link
        // flag is read.
        if (collabIds_ && !collabIds_->empty()) return true;
    }
    return isAccessibleViaSharedLink_;
}

PersonNameComponents CollabFile::ownerNameComponents() const {
    PersonNameComponents components;
    const std::optional<std::string> name = ownerName();
    if (!name || name->empty()) return components;
    // parts starts with one empty entry, so the first character always has a part to go into.
    std::vector<std::string> parts(1);
    for (char c : *name) {
        if (c == ' ' || c == '\t') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    // "A" gives given name "A" and no family name. "A B C" gives given name "A" and family name "B
    // C", with the remaining parts rejoined by single spaces.
    if (parts.size() == 1) {
        components.givenName = *name;
        return components;
    }
    components.givenName = parts[0];
    std::string family;
    for (std::size_t i = 1; i < parts.size(); ++i) family += (i > 1 ? " " : "") + parts[i];
    components.familyName = family;
    return components;
}

std::string CollabFile::description() const {
    // Each getter takes the lock on its own, so the text is not one snapshot. The token's value is
    // never printed, only whether it is present.
    const std::optional<CollabDate> expiry = expirationDate();
    return "<CollabFile file: " + fileUrl_.string() + ", documentIdentifier: " + describe(documentIdentifier()) +
           ", isShared: " + (isShared() ? "YES" : "NO") + ", collabIds: " + describeIds(collabIds()) +
           ", ownerId: " + describe(ownerId()) + ", userId: " + describe(userId()) +
           ", canEditPermission: " + (canEditPermission_ ? "YES" : "NO") + ", collabEnv: " + collabEnv() +
           ", token: " + (accessToken() ? "present" : "none") + ", expirationDate: " + describeDate(expiry) + ">";
}

// --- properties

std::string CollabFile::collabEnv() const {
    // Every accessor below locks mutex_ and returns a copy, so queue jobs and callers never see a
    // half-written value.
    std::lock_guard lock(mutex_);
    return collabEnv_;
}
void CollabFile::setCollabEnv(std::string value) {
    std::lock_guard lock(mutex_);
    collabEnv_ = std::move(value);
}
std::optional<std::string> CollabFile::fileProviderIdentifier() const {
    std::lock_guard lock(mutex_);
    return fileProviderIdentifier_;
}
std::string CollabFile::appUrl() const {
    std::lock_guard lock(mutex_);
    return appUrl_;
}
std::optional<std::string> CollabFile::documentIdentifier() const {
    std::lock_guard lock(mutex_);
    return documentIdentifier_;
}
std::optional<std::string> CollabFile::accessToken() const {
    std::lock_guard lock(mutex_);
    return accessToken_;
}
// The setters replace a value under the same lock; passing nullopt clears it.
void CollabFile::setAccessToken(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    accessToken_ = std::move(value);
}
std::optional<CollabDate> CollabFile::expirationDate() const {
    std::lock_guard lock(mutex_);
    return expirationDate_;
}
void CollabFile::setExpirationDate(std::optional<CollabDate> value) {
    std::lock_guard lock(mutex_);
    expirationDate_ = value;
}
// Only documentIsInUseWithTimeout writes this value; it stays absent until that method accepts a
// time-out.
std::optional<CollabDate> CollabFile::documentIsInUseUntil() const {
    std::lock_guard lock(mutex_);
    return documentIsInUseUntil_;
}
std::optional<std::string> CollabFile::sha1() const {
    std::lock_guard lock(mutex_);
    return sha1_;
}
std::optional<std::set<std::string>> CollabFile::collabIds() const {
    std::lock_guard lock(mutex_);
    return collabIds_;
}
std::optional<std::string> CollabFile::ownerId() const {
    std::lock_guard lock(mutex_);
    return ownerId_;
}
std::optional<std::string> CollabFile::ownerName() const {
    std::lock_guard lock(mutex_);
    return ownerName_;
}
std::optional<std::string> CollabFile::userId() const {
    std::lock_guard lock(mutex_);
    return userId_;
}
std::optional<std::string> CollabFile::sharedLink() const {
    std::lock_guard lock(mutex_);
    return sharedLink_;
}

}  // namespace nuv
