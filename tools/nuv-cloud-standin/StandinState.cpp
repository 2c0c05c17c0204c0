// The stand-in's state: users, folders, files with their versions on disk,
// grants, scheduled failures and the log of requests. The metadata is kept in
// "state.json" of the data folder, the versions under "files/<id>/<version>".

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logging/Encryption.h"
#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {
namespace fs = std::filesystem;

// The default user and root folder are set before load(). A state file without them, or one that
// fails to load, still leaves both, while file entries with the same id replace them.
State::State(Options options, std::string origin)
    : options_(std::move(options)),
      origin_(std::move(origin)),
      random_(std::random_device{}()),
      accessTokenLifetime_(options_.accessTokenLifetime),
      authorizationCodeLifetime_(options_.authorizationCodeLifetime),
      downloadDuration_(options_.downloadDuration),
      holdFor_(options_.holdUploadsFor) {
    // Created up front because storeVersion() writes beneath it.
    fs::create_directories(options_.dataFolder / "files");
    users_["1001"] = {"1001", "Test User", "test.user@nuv.example"};
    folders_["0"] = {"0", "All Files", ""};
    load();
}

// Users, folders, files and versions all draw from this one counter, so no two share an id. save()
// stores it, so ids keep rising across restarts.
std::string State::newId() { return std::to_string(nextId_++); }

std::string State::randomText(std::size_t length) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    // sizeof counts the terminating null, so the minus one gives the 62 letters and digits.
    for (std::size_t i = 0; i < length; ++i) text += kAlphabet[random_() % (sizeof kAlphabet - 1)];
    return text;
}

// Writes "<id>.part" and renames it, so a version under its final name is complete. Its SHA-1 and
// size come from the content itself.
VersionInfo State::storeVersion(const std::string& fileId, std::string_view content) {
    VersionInfo version{newId(), Encryption::calculateSHA1ofData(content), content.size()};
    const fs::path folder = options_.dataFolder / "files" / fileId;
    fs::create_directories(folder);
    const fs::path temporary = folder / (version.id + ".part");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A failed write throws before any record of the version exists.
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, folder / version.id);
    return version;
}

// Every version of every owned file counts, trashed files included. Versions of 10 and 30 bytes
// use 40.
std::uint64_t State::storageUsed(const std::string& userId) const {
    std::uint64_t used = 0;
    for (const auto& [id, file] : files_) {
        if (file.ownerId != userId) continue;
        for (const VersionInfo& version : file.versions) used += version.size;
    }
    return used;
}

// Called with mutex_ held. Names are compared byte by byte after tolower, so "A.txt" matches
// "a.TXT". Trashed files never match. The first match in id string order is returned.
const State::File* State::liveFileNamed(const std::string& parentId, const std::string& name) const {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const auto& [id, file] : files_) {
        if (!file.trashed && file.parentId == parentId && lower(file.name) == lower(name)) return &file;
    }
    return nullptr;
}

// Like every change below, saved to state.json before returning.
std::string State::addUser(const std::string& name, const std::string& login) {
    std::lock_guard lock(mutex_);
    const std::string id = newId();
    users_[id] = {id, name, login};
    save();
    return id;
}

std::string State::addFolder(const std::string& name, const std::string& parentId) {
    std::lock_guard lock(mutex_);
    const std::string id = newId();
    folders_[id] = {id, name, parentId};
    save();
    return id;
}

std::string State::addFile(const std::string& name, const std::string& content, std::string ownerId,
                           const std::string& parentId) {
    std::lock_guard lock(mutex_);
    // addFileLocked() serves callers that already hold mutex_.
    return addFileLocked(name, content, std::move(ownerId), parentId);
}

std::string State::addFileLocked(const std::string& name, std::string_view content, std::string ownerId,
                                 const std::string& parentId) {
    File file;
    file.id = newId();
    file.name = name;
    file.parentId = parentId;
    // An empty owner means the default user.
    file.ownerId = ownerId.empty() ? defaultUserId() : std::move(ownerId);
    // The content is on disk before the file enters files_, so a throwing write leaves no entry.
    file.versions.push_back(storeVersion(file.id, content));
    const std::string id = file.id;
    files_[id] = std::move(file);
    save();
    return id;
}

std::string State::addVersion(const std::string& fileId, const std::string& content) {
    std::lock_guard lock(mutex_);
    return addVersionLocked(fileId, content);
}

// An unknown file gives an empty id and stores nothing. Otherwise the new version becomes the
// last, which contentPath() serves when no version is named.
std::string State::addVersionLocked(const std::string& fileId, std::string_view content) {
    auto found = files_.find(fileId);
    if (found == files_.end()) return {};
    found->second.versions.push_back(storeVersion(fileId, content));
    save();
    return found->second.versions.back().id;
}

// Returns a copy, which stays usable after the lock is released.
std::optional<FileInfo> State::file(const std::string& fileId) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(fileId);
    if (found == files_.end()) return std::nullopt;
    const File& f = found->second;
    return FileInfo{f.id, f.name, f.parentId, f.ownerId, f.trashed, f.lockedBy, f.versions};
}

std::optional<FileInfo> State::findFile(const std::string& parentId, const std::string& name) const {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        const File* found = liveFileNamed(parentId, name);
        if (!found) return std::nullopt;
        id = found->id;
    }
    // Called after the lock is released because file() locks the non-recursive mutex_ again. The
    // id was copied out for this.
    return file(id);
}

std::optional<fs::path> State::contentPath(const std::string& fileId, const std::string& versionId) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(fileId);
    if (found == files_.end()) return std::nullopt;
    // An empty version id means the latest. Each file has at least one version, since
    // addFileLocked() stores one and loadFrom() skips files without any.
    const std::string version = versionId.empty() ? found->second.versions.back().id : versionId;
    for (const VersionInfo& v : found->second.versions) {
        if (v.id == version) return options_.dataFolder / "files" / fileId / version;
    }
    return std::nullopt;
}

std::string State::issueAuthorizationCode(std::string userId) {
    std::lock_guard lock(mutex_);
    return issueCodeLocked(std::move(userId));
}

std::string State::issueCodeLocked(std::string userId) {
    // The code expires authorizationCodeLifetime_ after issue, measured on the steady clock.
    const std::string code = randomText(32);
    codes_[code] = {userId.empty() ? defaultUserId() : std::move(userId),
                    Clock::now() + authorizationCodeLifetime_};
    return code;
}

void State::expireAccessTokens() {
    std::lock_guard lock(mutex_);
    // Every current access token becomes unknown. Refresh tokens are untouched.
    accessTokens_.clear();
}

void State::setAccessTokenLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    accessTokenLifetime_ = lifetime;
}

void State::setAuthorizationCodeLifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard lock(mutex_);
    authorizationCodeLifetime_ = lifetime;
}

void State::lockFile(const std::string& fileId, std::optional<std::string> userId) {
    std::lock_guard lock(mutex_);
    // An empty optional unlocks. An unknown file id changes nothing, yet the state is still saved.
    if (auto found = files_.find(fileId); found != files_.end()) found->second.lockedBy = std::move(userId);
    save();
}

void State::trashFile(const std::string& fileId) {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(fileId); found != files_.end()) found->second.trashed = true;
    save();
}

void State::setAccessibleViaSharedLink(const std::string& fileId, bool accessible) {
    std::lock_guard lock(mutex_);
    // Kept in files_ and written out with the next save().
    if (auto found = files_.find(fileId); found != files_.end()) found->second.accessibleViaSharedLink = accessible;
}

void State::setCanUpload(const std::string& fileId, bool canUpload) {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(fileId); found != files_.end()) found->second.canUpload = canUpload;
    save();
}

void State::setFileSizeLimit(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    fileSizeLimit_ = bytes;
}

void State::setStorageLimit(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    storageLimit_ = bytes;
}

void State::addCollaboration(const std::string& fileId, const std::string& collaborationId) {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(fileId); found != files_.end()) {
        found->second.collaborations.push_back(collaborationId);
    }
    save();
}

void State::setOptInStatus(const std::string& fileId, bool owner, bool user, const std::string& url) {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(fileId); found != files_.end()) found->second.optIn = {owner, user, url};
    save();
}

void State::failNext(Failure failure) {
    std::lock_guard lock(mutex_);
    // A count of zero or less is ignored. Others queue in arrival order.
    if (failure.count > 0) failures_.push_back(std::move(failure));
}

void State::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

// Called with mutex_ held. The first queued failure whose endpoint is empty or equals `endpoint`
// is used. Its count drops by one, and it leaves the queue at zero. With count 2, the next two
// matching requests fail, and the returned copy carries the count before the decrement.
std::optional<Failure> State::takeFailure(const std::string& endpoint) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (!it->endpoint.empty() && it->endpoint != endpoint) continue;
        Failure failure = *it;
        if (--it->count <= 0) failures_.erase(it);
        return failure;
    }
    return std::nullopt;
}

void State::setDownloadDuration(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    // Negative durations become zero.
    downloadDuration_ = std::max(duration, std::chrono::milliseconds(0));
}

void State::holdUploads(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    holdUploadsLocked(timeout);
}

void State::holdUploadsLocked(std::chrono::milliseconds timeout) {
    // Any set value, even zero, turns holding on. A negative timeout counts as zero.
    holdFor_ = std::max(timeout, std::chrono::milliseconds(0));
}

void State::releaseUploads() {
    std::lock_guard lock(mutex_);
    releaseUploadsLocked();
}

void State::releaseUploadsLocked() {
    // Later uploads go through unheld. The bump of releases_ wakes every held upload whose reply
    // carries an older count.
    holdFor_.reset();
    ++releases_;
    holdsChanged_.notify_all();
}

int State::heldUploads() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool State::waitForHeldUploads(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // True as soon as held_ reaches count. False when limit passes first.
    return holdsChanged_.wait_for(lock, limit, [&] { return held_ >= count; });
}

bool State::awaitRelease(const Reply& held) {
    std::unique_lock lock(mutex_);
    // Returns on a release since the hold began, on a stop, or at holdUntil. A timeout counts as
    // released, so only a stop gives false.
    holdsChanged_.wait_until(lock, held.holdUntil,
                             [&] { return stopping_ || releases_ != held.holdRelease; });
    return !stopping_;
}

void State::endHold() {
    std::lock_guard lock(mutex_);
    // One decrement for each held reply, however its wait ended.
    --held_;
    holdsChanged_.notify_all();
}

void State::stopWaiting() {
    std::lock_guard lock(mutex_);
    // Nothing resets stopping_, so any later awaitRelease() returns false at once.
    stopping_ = true;
    holdsChanged_.notify_all();
}

std::vector<RecordedRequest> State::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void State::recordPacedBody(std::vector<PacedPiece> pieces) {
    std::lock_guard lock(mutex_);
    // Replaced whole, so only the latest paced body is kept.
    lastPacedBody_ = std::move(pieces);
}

std::vector<PacedPiece> State::lastPacedBody() const {
    std::lock_guard lock(mutex_);
    return lastPacedBody_;
}

void State::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Called with mutex_ held. Stored bodies are cut to 1 MiB, with the full size recorded beside
// them.
void State::record(const Incoming& request, const std::string& endpoint) {
    constexpr std::size_t kKept = 1 << 20;
    // A stand-in that runs for long keeps the latest requests only.
    constexpr std::size_t kMostRequests = 20000;
    // At 20000 entries the oldest 10000 go at once, so erasing happens once per 10000 requests
    // rather than on each.
    if (requests_.size() >= kMostRequests) requests_.erase(requests_.begin(), requests_.begin() + kMostRequests / 2);
    RecordedRequest recorded{request.method, request.target, request.headers,
                             request.body.substr(0, kKept), request.body.size(), endpoint};
    requests_.push_back(std::move(recorded));
}

// Called with mutex_ held. Writing state.json.part and renaming it means state.json is never half
// written. A failed rename leaves the old file in place.
void State::save() const {
    nlohmann::json state = {{"nextId", nextId_}, {"users", nlohmann::json::array()},
                            {"folders", nlohmann::json::array()}, {"files", nlohmann::json::array()}};
    for (const auto& [id, user] : users_) {
        state["users"].push_back({{"id", id}, {"name", user.name}, {"login", user.login}});
    }
    for (const auto& [id, folder] : folders_) {
        state["folders"].push_back({{"id", id}, {"name", folder.name}, {"parent", folder.parentId}});
    }
    for (const auto& [id, file] : files_) {
        nlohmann::json entry = {{"id", id}, {"name", file.name}, {"parent", file.parentId},
                                {"owner", file.ownerId}, {"trashed", file.trashed},
                                {"canUpload", file.canUpload}, {"accessibleViaSharedLink", file.accessibleViaSharedLink}, {"collaborations", file.collaborations},
                                {"optIn", {file.optIn.owner, file.optIn.user, file.optIn.url}},
                                {"versions", nlohmann::json::array()}};
        if (file.lockedBy) entry["lockedBy"] = *file.lockedBy;
        for (const VersionInfo& v : file.versions) {
            entry["versions"].push_back({{"id", v.id}, {"sha1", v.sha1}, {"size", v.size}});
        }
        state["files"].push_back(std::move(entry));
    }
    const fs::path path = options_.dataFolder / "state.json";
    const fs::path temporary = options_.dataFolder / "state.json.part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump(1);
    }
    std::error_code error;
    fs::rename(temporary, path, error);
}

void State::load() {
    std::ifstream in(options_.dataFolder / "state.json");
    // Without a state file the state starts fresh.
    if (!in) return;
    try {
        loadFrom(in);
    } catch (const nlohmann::json::exception&) {
        // A damaged state file: start afresh, keeping the default user and root.
    }
}

void State::loadFrom(std::istream& in) {
    // Parsed without exceptions. Bad JSON yields a discarded value, which is not an object, so
    // nothing is loaded.
    const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    if (!state.is_object()) return;
    // Without "nextId", the counter keeps its initial 1000000001.
    nextId_ = state.value("nextId", nextId_);
    for (const auto& user : state.value("users", nlohmann::json::array())) {
        users_[user["id"]] = {user["id"], user["name"], user["login"]};
    }
    for (const auto& folder : state.value("folders", nlohmann::json::array())) {
        folders_[folder["id"]] = {folder["id"], folder["name"], folder["parent"]};
    }
    for (const auto& entry : state.value("files", nlohmann::json::array())) {
        File file;
        file.id = entry["id"];
        file.name = entry["name"];
        file.parentId = entry["parent"];
        file.ownerId = entry["owner"];
        file.trashed = entry.value("trashed", false);
        // Missing flags take the same defaults as a new File.
        file.canUpload = entry.value("canUpload", true);
        file.accessibleViaSharedLink = entry.value("accessibleViaSharedLink", false);
        if (entry.contains("lockedBy")) file.lockedBy = entry["lockedBy"].get<std::string>();
        file.collaborations = entry.value("collaborations", std::vector<std::string>{});
        // Read only in the [owner, user, url] shape that save() writes.
        if (const auto& optIn = entry["optIn"]; optIn.is_array() && optIn.size() == 3) {
            file.optIn = {optIn[0], optIn[1], optIn[2]};
        }
        for (const auto& v : entry["versions"]) file.versions.push_back({v["id"], v["sha1"], v["size"]});
        // A file without versions is dropped, keeping the rule that every file has a latest
        // version.
        if (!file.versions.empty()) files_[file.id] = std::move(file);
    }
}

}  // namespace nuv::standin
