/*
 * Serves as the extension's principal class. It vets item paths against a monitored folder, hands
 * out random listener endpoints bound to shared collaboration objects, and answers attribute
 * queries for items. acceptItem is the gate that every item-taking call passes through first.
 * collabFiles_ caches one CollabFile per resolved document path. proxyObjectForListener_ maps each
 * endpoint to its object until a connection claims the endpoint or the endpoint ages out. A single
 * recursive mutex guards both maps, but it is released while a CollabFile is made.
 * dropStaleEndpoints prunes endpoints each time one is created or claimed.
 */
#include "TessaroFinderSyncExtension/FinderSync.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/NuvProxy.h"
#include "logging/Log.h"
#include "logging/NVLog.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The subfolder of the monitored folder whose file-id folders hold documents.
constexpr const char* kDocumentsFolderName = "Documents";

// A folder's file URL: its path percent-encoded, with a closing "/".
std::string folderFileURL(const fs::path& folder) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : folder.string()) {
        if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    // The path being a folder, a closing slash is added unless one is already there.
    if (url.back() != '/') url += '/';
    return url;
}
constexpr const char* kRunCountKey = "runCount";

// Fixed answers for these four keys, which valuesForAttributes writes after any per-document
// value.
Json makeDefaultAttributes() {
    return Json{{kNSURLIsUbiquitousItemKey, true},
                {kNSURLUbiquitousItemHasUnresolvedConflictsKey, false},
                {kNSURLUbiquitousItemDownloadingStatusKey, kNSURLUbiquitousItemDownloadingStatusCurrent},
                {kSharedItemPermissionsLiteralKey, kNSURLUbiquitousSharedItemPermissionsReadWrite}};
}

// 128 bits from the kernel's generator, as 32 hex digits.
std::optional<std::string> randomEndpoint() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// True when `path` is `folder` or lies inside it (both resolved).
bool liesIn(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // "/x/y/" iterates as "/", "x", "y" and an empty last element, which is skipped so that it
        // matches "/x/y".
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Adds one to the stored "runCount" preference on each attribute query. The first run stores 1
// when no value exists yet.
void countRun() {
    // Queries on several threads each add their one.
    static std::mutex counting;
    // The lock makes the read and the write of the count one step, so two threads cannot both read
    // 5 and both write 6.
    std::lock_guard lock(counting);
    UserDefaults defaults = UserDefaults::standard();
    const std::optional<plist::Value> stored = defaults.object(kRunCountKey);
    // When a value is stored it is read as an integer and increased by one.
    const std::int64_t count = stored ? defaults.integer(kRunCountKey) + 1 : 1;
    defaults.set(kRunCountKey, plist::Value(count));
}

}  // namespace

FinderSync::FinderSync(FinderSyncOptions options)
    : myFolderURL_(std::move(options.monitoredFolder)),
      nuvProxy_(std::move(options.nuvProxy)),
      collabFileOptions_(std::move(options.collabFileOptions)),
      clock_(std::move(options.clock)),
      defaultAttributes_(makeDefaultAttributes()) {
    const Bundle& bundle = Platform::mainBundle();
    const std::string shortVersion = bundle.shortVersion().empty() ? "?" : bundle.shortVersion();
    const std::string version =
        bundle.version().empty() ? shortVersion : shortVersion + " (" + bundle.version() + ")";
    NV_LOG_INFO("### Nuv Edit Finder extension started: {} ###", version);
    NV_LOG_INFO("Debug logs are {}", (NVLog::sharedLog().generalLogLevel() & 8) ? "enabled" : "disabled");
    // An empty monitored folder from the options means the process's own Application Support
    // folder plus "Nuv/Nuv Edit".
    if (myFolderURL_.empty()) {
        const fs::path home = Platform::folders().home();
        NV_LOG_DEBUG("NSHomeDirectory: {}, POSIX home directory: {}", home.string(), home.string());
        NV_LOG_DEBUG("{} launched from {} ; compiled at {}", __func__, bundle.bundlePath().string(),
                     __DATE__ " " __TIME__);
        myFolderURL_ = Platform::folders().applicationSupport() / "Nuv" / "Nuv Edit";
    }
    NV_LOG_DEBUG("Application Support directory: {}", myFolderURL_.string());
    NV_LOG_DEBUG("Application Support directory as file URL: {}", folderFileURL(myFolderURL_));
    // With no proxy passed in, the constructor makes its own, so `nuvProxy_` is set once
    // construction ends.
    if (!nuvProxy_) nuvProxy_ = NuvProxy::make();
}

FinderSync::~FinderSync() = default;

// The injected clock, when one is given, decides how endpoints age; otherwise the steady clock
// does.
std::chrono::steady_clock::time_point FinderSync::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// For example, "/w/Documents/abc/Report.key/" loses its trailing slash, takes the name
// "Report.key", and resolves "/w/Documents/abc". The item is a document when that folder's parent
// is the resolved monitored folder plus "Documents".
std::optional<FinderSync::Item> FinderSync::acceptItem(const std::string& item, std::string* refusal) const {
    auto refuse = [&](std::string why) -> std::optional<Item> {
        if (refusal) *refusal = std::move(why);
        return std::nullopt;
    };
    // A path with an embedded NUL is refused outright, before any filesystem call.
    if (item.find('\0') != std::string::npos) return refuse("the item holds a NUL");
    if (item.empty() || item.front() != '/') return refuse("the item is not an absolute path");
    fs::path path(item);
    if (!path.has_filename()) path = path.parent_path();  // "…/Report.key/"
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return refuse("the item names no file");

    std::error_code ec;
    // Only the folder is resolved. The item itself need not exist, and a symlink as the last
    // component is kept as given.
    const fs::path folder = fs::canonical(path.parent_path(), ec);
    if (ec) return refuse("the item's folder does not exist");
    const fs::path monitored = fs::canonical(myFolderURL_, ec);
    // The monitored folder is resolved too, so both sides of the comparison have their symlinks
    // followed.
    if (ec || !liesIn(folder, monitored)) return refuse("the item is not in Nuv Edit's working folder");

    Item accepted;
    accepted.path = folder / name;
    const std::string fileId = folder.filename().string();
    // A file-id folder named "." or ".." cannot make the item a document.
    accepted.isDocument = folder.parent_path() == monitored / kDocumentsFolderName && !fileId.empty() &&
                          fileId != "." && fileId != "..";
    std::string extension = name.extension().string();
    // ".KEY" becomes "KEY" and is then lowercased, so extensions match in any case.
    if (!extension.empty()) extension.erase(0, 1);
    accepted.isIWorkDocument = accepted.isDocument && iWorkFileExtensions_.count(lowercase(extension)) > 0;
    return accepted;
}

std::shared_ptr<CollabFile> FinderSync::makeCollabFile(const fs::path& path) const {
    return CollabFile::initWithFileUrl(path, nuvProxy_, collabFileOptions_);
}

// Joins the cache's keys for logging. Callers hold `mutex_`, which is recursive.
std::string FinderSync::collabFileKeys() const {
    std::string keys;
    for (const auto& [key, object] : collabFiles_) keys += (keys.empty() ? "" : ", ") + key;
    return "{" + keys + "}";
}

std::optional<std::vector<std::string>> FinderSync::supportedServiceNamesForItemWithURL(const std::string& item,
                                                                                       std::string* refusal) {
    // Every accepted item gets the single collaboration service name. Refused items get nothing,
    // and `refusal` says why.
    if (!acceptItem(item, refusal)) return std::nullopt;
    const std::string name = getCollaborationRequestName();
    NV_LOG_INFO("Returning protocol name {} for itemURL: {}", name, item);
    return std::vector<std::string>{name};
}

std::optional<std::string> FinderSync::makeListenerEndpointForServiceName(const std::string& serviceName,
                                                                          const std::string& item,
                                                                          std::string* refusal) {
    NV_LOG_INFO("makeListenerEndpointForServiceName called with service name: {} and item URL: {}", serviceName,
                item);
    const std::optional<Item> accepted = acceptItem(item, refusal);
    if (!accepted) return std::nullopt;
    if (!accepted->isDocument) {
        if (refusal) *refusal = "the item is not a document of Nuv Edit's working folder";
        return std::nullopt;
    }
    // The endpoint is drawn before any map is touched, so a refusal here leaves both maps as they
    // were.
    const std::optional<std::string> endpoint = randomEndpoint();
    if (!endpoint) {
        if (refusal) *refusal = "no random bytes for an endpoint";
        return std::nullopt;
    }
    const std::string key = accepted->path.string();
    std::shared_ptr<CollabFile> object;
    {
        std::lock_guard lock(mutex_);
        const auto found = collabFiles_.find(key);
        if (found != collabFiles_.end()) object = found->second;
    }
    // Only an endpoint made for the collaboration service name can later accept a connection.
    const bool hasDelegate = serviceName == getCollaborationRequestName();
    if (hasDelegate) NV_LOG_DEBUG("Registering as delegate");
    // The object is made with the lock released, since making it calls the proxy. The object
    // stored last under that key is the one the map keeps.
    if (!object) {
        NV_LOG_DEBUG("Creating new collab file with itemURL: {}", key);
        object = makeCollabFile(accepted->path);
        std::lock_guard lock(mutex_);
        collabFiles_[key] = object;
    }
    std::lock_guard lock(mutex_);
    // Room is made before the insert, so at most kMaximumWaitingEndpoints endpoints are left
    // waiting afterwards.
    dropStaleEndpoints(true);
    proxyObjectForListener_[*endpoint] = Listener{object, hasDelegate, false, now()};
    return endpoint;
}

void FinderSync::dropStaleEndpoints(bool room) {
    const auto current = now();
    std::size_t waiting = 0;
    for (auto it = proxyObjectForListener_.begin(); it != proxyObjectForListener_.end();) {
        // Only unconnected endpoints age. At 60 seconds or more after creation an endpoint is
        // erased, so a connection arriving later finds it unknown.
        if (!it->second.connected && current - it->second.created >= kEndpointUnconnectedLifetime) {
            NV_LOG_INFO("Dropping endpoint {}: no connection within {} seconds", it->first,
                        kEndpointUnconnectedLifetime.count());
            it = proxyObjectForListener_.erase(it);
            continue;
        }
        if (!it->second.connected) ++waiting;
        ++it;
    }
    // With 64 endpoints still waiting after aging, the oldest one is dropped, bringing the count
    // to 63 so that the caller's new endpoint makes 64. Without `room`, this cap is not applied.
    while (room && waiting >= kMaximumWaitingEndpoints) {
        auto oldest = proxyObjectForListener_.end();
        for (auto it = proxyObjectForListener_.begin(); it != proxyObjectForListener_.end(); ++it)
            if (!it->second.connected &&
                (oldest == proxyObjectForListener_.end() || it->second.created < oldest->second.created))
                oldest = it;
        // Stops the loop if no waiting endpoint can be found.
        if (oldest == proxyObjectForListener_.end()) break;
        NV_LOG_INFO("Dropping endpoint {}: {} wait for a connection", oldest->first, kMaximumWaitingEndpoints);
        proxyObjectForListener_.erase(oldest);
        --waiting;
    }
}

std::shared_ptr<CollabFile> FinderSync::listenerShouldAcceptNewConnection(const std::string& endpoint,
                                                                           std::string* refusal) {
    NV_LOG_INFO("shouldAcceptNewConnection called with listener: {}", endpoint);
    std::lock_guard lock(mutex_);
    // Aging runs first, so an endpoint past its lifetime is refused here even if the timer never
    // pruned it before.
    dropStaleEndpoints(false);
    const auto found = proxyObjectForListener_.find(endpoint);
    if (found == proxyObjectForListener_.end()) {
        if (refusal) *refusal = "unknown endpoint";
        return nullptr;
    }
    if (!found->second.hasDelegate) {
        if (refusal) *refusal = "the endpoint serves no collaboration";
        return nullptr;
    }
    // Once connected, the endpoint no longer ages or counts toward the waiting cap. It stays until
    // connectionInvalidated erases it.
    found->second.connected = true;
    return found->second.object;
}

void FinderSync::connectionInvalidated(const std::string& endpoint) {
    NV_LOG_INFO("invalidationHandler called for listener: {}", endpoint);
    std::lock_guard lock(mutex_);
    // Erasing an unknown or already dropped endpoint does nothing. The cached CollabFile is kept
    // in `collabFiles_`.
    proxyObjectForListener_.erase(endpoint);
}

std::optional<Json> FinderSync::valuesForAttributes(const std::vector<std::string>& keys, const std::string& item,
                                                    std::string* refusal) {
    std::string requested;
    for (const auto& key : keys) requested += (requested.empty() ? "" : ", ") + key;
    NV_LOG_INFO("valuesForAttributes called for {}: ({})", item, requested);
    const std::optional<Item> accepted = acceptItem(item, refusal);
    if (!accepted) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        NV_LOG_DEBUG("self.collabFiles {}", collabFileKeys());
    }
    // Every query of an accepted item is counted, whether or not it is a document.
    countRun();

    std::shared_ptr<CollabFile> object;
    // Only key, numbers and pages documents get an object; any other item receives just the
    // default values.
    if (!accepted->isIWorkDocument) {
        NV_LOG_INFO("Not an iWork file or package, will not get item info for: {}", item);
    } else {
        const std::string key = accepted->path.string();
        {
            std::lock_guard lock(mutex_);
            const auto found = collabFiles_.find(key);
            // A cached object is reused only while it reports being shared. Otherwise a new one is
            // made and replaces it under the same key.
            if (found != collabFiles_.end() && found->second->isShared()) object = found->second;
        }
        if (!object) {
            object = makeCollabFile(accepted->path);
            std::lock_guard lock(mutex_);
            collabFiles_[key] = object;
            NV_LOG_DEBUG("collabFile {}", key);
            NV_LOG_DEBUG("self.collabFiles {}", collabFileKeys());
        }
    }

    Json values = Json::object();
    for (const std::string& key : keys) {
        // Keys not named below, and values the object lacks such as an absent identifier, are left
        // out of the answer.
        if (object) {
            NV_LOG_DEBUG("Attribute: {}", key);
            if (key == kNSURLDocumentIdentifierKey) {
                const auto identifier = object->documentIdentifier();
                NV_LOG_DEBUG("NSURLDocumentIdentifierKey - returning: {}", identifier.value_or("(null)"));
                if (identifier) values[key] = *identifier;
            } else if (key == kNSURLUbiquitousItemIsSharedKey) {
                const bool shared = object->isShared();
                NV_LOG_DEBUG("NSURLUbiquitousItemIsSharedKey - returning: {}", shared ? 1 : 0);
                values[key] = shared;
            } else if (key == kNSURLUbiquitousSharedItemCurrentUserRoleKey) {
                const auto ownerId = object->ownerId();
                const auto userId = object->userId();
                NV_LOG_DEBUG("NSURLUbiquitousSharedItemCurrentUserRoleKey - ownerId: {}, userId: {}",
                             ownerId.value_or("(null)"), userId.value_or("(null)"));
                // The owner role is given only when both ids are known and equal. A missing id
                // gives the participant role.
                values[key] = ownerId && userId && *ownerId == *userId ? kNSURLUbiquitousSharedItemRoleOwner
                                                                       : kNSURLUbiquitousSharedItemRoleParticipant;
            } else if (key == kNSURLUbiquitousSharedItemCurrentUserPermissionsKey) {
                const bool canEdit = object->canEditPermission();
                NV_LOG_DEBUG("NSURLUbiquitousSharedItemCurrentUserPermissionsKey - returning {}",
                             canEdit ? kNSURLUbiquitousSharedItemPermissionsReadWrite
                                     : kNSURLUbiquitousSharedItemPermissionsReadOnly);
                values[key] = canEdit ? kNSURLUbiquitousSharedItemPermissionsReadWrite
                                      : kNSURLUbiquitousSharedItemPermissionsReadOnly;
            } else if (key == kNSURLUbiquitousSharedItemOwnerNameComponentsKey) {
                NV_LOG_DEBUG("NSURLUbiquitousSharedItemOwnerNameComponentsKey - returning components for {}",
                             object->ownerName().value_or("(null)"));
                const PersonNameComponents components = object->ownerNameComponents();
                Json name = Json::object();
                // Only the name parts that are present become fields, so the object may be empty.
                if (components.givenName) name["givenName"] = *components.givenName;
                if (components.familyName) name["familyName"] = *components.familyName;
                values[key] = std::move(name);
            }
        }
        // Applied after the object's value, so for the four fixed keys the default always wins,
        // even for items that are not documents.
        const auto fixed = defaultAttributes_.find(key);
        if (fixed != defaultAttributes_.end()) values[key] = *fixed;
    }
    NV_LOG_INFO("Returned attribute Dict for {}: {}", item, values.dump(-1, ' ', false, Json::error_handler_t::replace));
    return values;
}

std::map<std::string, std::shared_ptr<CollabFile>> FinderSync::collabFiles() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the map made under the lock, so callers can read it without holding
    // `mutex_`.
    return collabFiles_;
}

std::map<std::string, std::shared_ptr<CollabFile>> FinderSync::proxyObjectForListener() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::shared_ptr<CollabFile>> objects;
    // Only the objects are copied out; the delegate, connection and time fields stay private.
    for (const auto& [endpoint, listener] : proxyObjectForListener_) objects[endpoint] = listener.object;
    return objects;
}

}  // namespace nuv
