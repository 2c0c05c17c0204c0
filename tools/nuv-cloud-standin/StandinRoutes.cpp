// The service's answers: routing, failures, bearer tokens and the REST calls.

#include "logging/Encryption.h"
#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {
namespace {

// A byte length, so a multi-byte UTF-8 character counts once per byte; longer new names get
// item_name_too_long.
constexpr std::size_t kMaxNameLength = 255;

// The first pair with this key wins; a missing key and an empty value both give an empty string.
std::string queryValue(const std::string& query, const std::string& name) {
    for (const auto& [key, value] : parseForm(query)) {
        if (key == name) return value;
    }
    return {};
}

// The "parent"/"id" of a body; the root folder "0" when it names none.
std::string parentIdOf(const nlohmann::json& body) {
    // A parent that is not an object, or an id that is not a string (a number, say), falls back to
    // the root.
    if (body.contains("parent") && body["parent"].is_object() && body["parent"].contains("id") &&
        body["parent"]["id"].is_string()) {
        return body["parent"]["id"].get<std::string>();
    }
    return std::string(1, '0');
}

// An explicit body is sent verbatim; otherwise the usual JSON error body is built, unless noBody
// asks for none. The status is set afterwards, so it applies to the verbatim and empty cases too.
Reply failureReply(const Failure& failure) {
    Reply reply;
    if (failure.body) {
        reply.body = *failure.body;
    } else if (!failure.noBody) {
        reply = errorReply(static_cast<int>(failure.status), failure.code, "Failure asked for by the test");
    }
    reply.status = static_cast<int>(failure.status);
    // Headers and delay apply in every case, so a redirect with a location or a 401 with a
    // challenge can be faked.
    if (!failure.wwwAuthenticate.empty()) reply.headers.emplace_back("WWW-Authenticate", failure.wwwAuthenticate);
    if (!failure.location.empty()) reply.headers.emplace_back("Location", failure.location);
    reply.delay = failure.delay;
    return reply;
}

}  // namespace

std::string State::endpointOf(const std::string& method, const std::vector<std::string>& p,
                              const std::string& optInSegment) {
    // Maps path segments to the names that Failure.endpoint and the records use. Order matters:
    // "_standin" wins at any depth, and "2.0/files/content" is tested before the three-segment
    // info case so "content" is never taken as a file id. Example: OPTIONS /2.0/files/42/content
    // splits into ["2.0","files","42","content"]; n is 4 and p[3] is "content", so the result is
    // "preflight", and with GET it is "content".
    const std::size_t n = p.size();
    if (n >= 1 && p[0] == "_standin") return "control";
    if (n == 2 && p[0] == "oauth2" && p[1] == "token") return "token";
    if (n == 1 && p[0] == "check") return "check";
    if (n == 4 && p[0] == optInSegment && p[1] == "opt_in_status" && p[2] == "files") return "optin";
    if (n == 3 && p[0] == "2.0" && p[1] == "users" && p[2] == "me") return "user";
    // Any depth under upload/2.0/files counts as upload here; route() checks the exact shape.
    if (n >= 3 && p[0] == "upload" && p[1] == "2.0" && p[2] == "files") return "upload";
    if (n < 3 || p[0] != "2.0" || p[1] != "files") return "unknown";
    // A call other than OPTIONS on the new-file content path is unknown.
    if (n == 3 && p[2] == "content") return method == "OPTIONS" ? "preflight" : "unknown";
    if (n == 3) return "info";
    if (n == 4 && p[3] == "content") return method == "OPTIONS" ? "preflight" : "content";
    if (n == 4 && p[3] == "collaborations") return "collaborations";
    return "unknown";
}

Reply State::handle(const Incoming& request) {
    // Path and endpoint depend only on the request, so they are worked out before the lock is
    // taken.
    const std::vector<std::string> path = pathSegments(request.target);
    const std::string endpoint = endpointOf(request.method, path, options_.optInSegment);
    std::lock_guard lock(mutex_);
    // Every non-control request is recorded, including ones answered by a failure or held.
    if (endpoint != "control") record(request, endpoint);
    // Control calls never take a queued failure; other calls pass their endpoint so takeFailure
    // can match it.
    std::optional<Failure> failure = endpoint == "control" ? std::nullopt : takeFailure(endpoint);
    // A plain failure replaces routing entirely, so nothing is stored, even for an upload.
    if (failure && !failure->stall && !failure->reset) return failureReply(*failure);
    // Holding applies only when no failure was taken, and only to POSTs on upload paths. The held
    // reply carries its deadline and the current releases_ value and is not routed here.
    if (!failure && holdFor_ && endpoint == "upload" && request.method == "POST") {
        Reply held;
        held.held = true;
        held.holdUntil = Clock::now() + *holdFor_;
        held.holdRelease = releases_;
        ++held_;
        // Wakes any thread waiting on holdsChanged_ for the held count to change.
        holdsChanged_.notify_all();
        return held;
    }
    Reply reply;
    try {
        // Exceptions from the handlers, such as a JSON field of the wrong type, become a 500 with
        // the exception text as its message.
        reply = route(request, path, endpoint);
    } catch (const std::exception& exception) {
        reply = errorReply(500, "internal_server_error", exception.what());
    }
    // Stall and reset failures still have the real answer computed, so an upload is stored; the
    // failure travels in reply.stall to the sending side.
    if (failure) reply.stall = failure;
    return reply;
}

// Used for a request that was held: it is routed under the lock without being recorded again,
// taking a failure or being held, since handle() already did those.
Reply State::handleReleased(const Incoming& request) {
    const std::vector<std::string> path = pathSegments(request.target);
    const std::string endpoint = endpointOf(request.method, path, options_.optInSegment);
    std::lock_guard lock(mutex_);
    try {
        return route(request, path, endpoint);
    } catch (const std::exception& exception) {
        return errorReply(500, "internal_server_error", exception.what());
    }
}

Reply State::route(const Incoming& request, const std::vector<std::string>& path, const std::string& endpoint) {
    // control, check and token are answered before authorisation; unknown paths get 404 even
    // without a token.
    if (endpoint == "control") return control(request, path);
    if (endpoint == "check") return jsonReply(200, {{"status", "ok"}});
    if (endpoint == "token") {
        if (request.method != "POST") return errorReply(405, "method_not_allowed", "Use POST");
        return token(request);
    }
    if (endpoint == "unknown") return errorReply(404, "not_found", "Not Found");
    Reply denied;
    // From here on every call needs a live bearer token; authorise() fills in denied.
    const std::optional<std::string> user = authorise(request, denied);
    if (!user) return denied;
    const std::string method = request.method;
    if (endpoint == "user" && method == "GET") return jsonReply(200, userJson(*user));
    if (endpoint == "preflight") {
        // A four-segment path is 2.0/files/<id>/content, so path[2] names an existing file; three
        // segments mean a new file.
        return preflight(request, path.size() == 4 ? std::optional(path[2]) : std::nullopt, *user);
    }
    if (endpoint == "upload" && method == "POST") {
        // Four segments are upload/2.0/files/content, a new file; five are
        // upload/2.0/files/<id>/content, a new version of path[3].
        if (path.size() == 4 && path[3] == "content") return upload(request, std::nullopt, *user);
        if (path.size() == 5 && path[4] == "content") return upload(request, path[3], *user);
        return errorReply(404, "not_found", "Not Found");
    }
    // For example, DELETE on file information answers 405.
    if (method != "GET") return errorReply(405, "method_not_allowed", "Method Not Allowed");
    // The opt-in path is <segment>/opt_in_status/files/<id>, one segment deeper than
    // 2.0/files/<id>.
    const std::string& fileId = endpoint == "optin" ? path[3] : path[2];
    auto found = files_.find(fileId);
    // An unknown file id answers 404 here; of the calls below, only info and content also refuse a
    // trashed file.
    if (found == files_.end()) return errorReply(404, "not_found", "Not Found");
    if (endpoint == "info") return fileInformation(fileId);
    if (endpoint == "content") return download(fileId, queryOf(request.target));
    if (endpoint == "collaborations") {
        nlohmann::json entries = nlohmann::json::array();
        for (const std::string& id : found->second.collaborations) {
            entries.push_back({{"type", "collaboration"}, {"id", id}});
        }
        // offset and limit are fixed, and every collaboration comes back in one page.
        return jsonReply(200, {{"total_count", entries.size()}, {"entries", entries}, {"offset", 0}, {"limit", 100}});
    }
    // The opt-in status is the answer for a GET on the opt-in path once the checks above pass.
    const OptIn& optIn = found->second.optIn;
    return jsonReply(200, {{"is_owner_opted_in", optIn.owner},
                           {"is_user_opted_in", optIn.user},
                           {"user_opt_url", optIn.url}});
}

std::optional<std::string> State::authorise(const Incoming& request, Reply& denied) {
    const std::optional<std::string> authorization = request.header("Authorization");
    denied = Reply{};
    denied.status = 401;
    // A missing header, or one without the case-sensitive "Bearer " prefix, gets the bare realm
    // challenge. denied is reset first so no earlier headers carry over.
    if (!authorization || authorization->rfind("Bearer ", 0) != 0) {
        denied.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"Service\"");
        return std::nullopt;
    }
    // substr(7) drops the "Bearer " prefix. A token whose expiry is exactly now already counts as
    // expired.
    auto found = accessTokens_.find(authorization->substr(7));
    if (found == accessTokens_.end() || found->second.expiry <= Clock::now()) {
        denied.headers.emplace_back("WWW-Authenticate", invalidTokenChallenge());
        return std::nullopt;
    }
    return found->second.userId;
}

nlohmann::json State::userJson(const std::string& userId) const {
    auto found = users_.find(userId);
    // An unknown user still yields a user object, with empty name and login.
    if (found == users_.end()) return {{"type", "user"}, {"id", userId}, {"name", ""}, {"login", ""}};
    return {{"type", "user"}, {"id", userId}, {"name", found->second.name}, {"login", found->second.login}};
}

nlohmann::json State::fileJson(const File& file) const {
    // Needs at least one version; the uploads below store one before a file is answered with.
    const VersionInfo& current = file.versions.back();
    auto folder = folders_.find(file.parentId);
    // The etag is the index of the current version: a file with three versions has etag "2". A
    // parent folder that is not known gets an empty name, and can_download is always true.
    nlohmann::json json = {
        {"type", "file"},
        {"id", file.id},
        {"etag", std::to_string(file.versions.size() - 1)},
        {"name", file.name},
        {"size", current.size},
        {"sha1", current.sha1},
        {"parent", {{"type", "folder"}, {"id", file.parentId},
                    {"name", folder == folders_.end() ? "" : folder->second.name}}},
        {"lock", nullptr},
        {"file_version", {{"type", "file_version"}, {"id", current.id}, {"sha1", current.sha1}}},
        {"owned_by", userJson(file.ownerId)},
        {"is_accessible_via_shared_link", file.accessibleViaSharedLink},
        {"permissions", {{"can_download", true}, {"can_upload", file.canUpload}}},
        {"item_status", file.trashed ? "trashed" : "active"}};
    // Only a locked file gets a lock object; otherwise "lock" stays null.
    if (file.lockedBy) {
        json["lock"] = {{"type", "lock"}, {"id", "lock-" + file.id}, {"created_by", userJson(*file.lockedBy)},
                        {"is_download_prevented", false}};
    }
    return json;
}

Reply State::fileInformation(const std::string& fileId) {
    // at() finds the file because route() looked the id up first.
    const File& file = files_.at(fileId);
    // A trashed file answers 404 with code "trashed" instead of its information.
    if (file.trashed) return errorReply(404, "trashed", "Item is trashed");
    return jsonReply(200, fileJson(file));
}

Reply State::download(const std::string& fileId, const std::string& query) {
    const File& file = files_.at(fileId);
    if (file.trashed) return errorReply(404, "trashed", "Item is trashed");
    // Without ?version= the current (last) version is served; an unknown version id falls through
    // to a 404.
    std::string version = queryValue(query, "version");
    if (version.empty()) version = file.versions.back().id;
    for (const VersionInfo& v : file.versions) {
        if (v.id != version) continue;
        Reply reply;
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        // The body is not read here: the reply names the stored version's file and size for the
        // sender to stream, paced by downloadDuration_ as it stands now.
        reply.file = options_.dataFolder / "files" / fileId / v.id;
        reply.fileSize = v.size;
        reply.pace = downloadDuration_;
        return reply;
    }
    return errorReply(404, "not_found", "No such version");
}

// The checks run in order and the first that fails decides the answer, so a trashed file that is
// also locked answers trashed. For an existing file, name and parentId are unused and may be null;
// for a new file, file is null.
std::optional<Reply> State::refusal(const File* file, const std::string* name, const std::string* parentId,
                                    std::uint64_t size, const std::string& userId) const {
    if (file) {
        if (file->trashed) return errorReply(404, "trashed", "Item is trashed");
        // The lock's holder may still upload.
        if (file->lockedBy && *file->lockedBy != userId) {
            return errorReply(403, "access_denied_item_locked", "The item is locked by another user");
        }
        if (!file->canUpload) {
            return errorReply(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
        }
    } else {
        // A name that is empty, holds a slash or backslash, or is exactly "." or ".." is invalid.
        if (name->empty() || name->find_first_of("/\\") != std::string::npos || *name == "." || *name == "..") {
            return errorReply(400, "item_name_invalid", "Item name invalid");
        }
        if (name->size() > kMaxNameLength) return errorReply(400, "item_name_too_long", "Item name too long");
        if (!folders_.count(*parentId)) return errorReply(404, "not_found", "Parent folder not found");
        // Only a live file with the same name in that folder conflicts; the 409 body gains
        // context_info naming that file.
        if (const File* other = liveFileNamed(*parentId, *name)) {
            Reply reply = errorReply(409, "item_name_in_use", "Item with the same name already exists");
            nlohmann::json body = nlohmann::json::parse(reply.body);
            body["context_info"] = {{"conflicts", {{"type", "file"}, {"id", other->id}, {"name", other->name}}}};
            reply.body = body.dump();
            return reply;
        }
    }
    // A limit of 0 means none, and a size equal to the limit passes.
    if (fileSizeLimit_ && size > fileSizeLimit_) {
        return errorReply(403, "file_size_limit_exceeded", "File size exceeds the folder owner's file size limit");
    }
    // Storage is charged to an existing file's owner, not to the uploader, while a new file is
    // charged to the uploader. Example: limit 100 with 80 used plus 30 more gives 110, which is
    // refused.
    const std::string& owner = file ? file->ownerId : userId;
    if (storageLimit_ && storageUsed(owner) + size > storageLimit_) {
        return errorReply(403, "storage_limit_exceeded", "Account storage limit reached");
    }
    return std::nullopt;
}

Reply State::preflight(const Incoming& request, const std::optional<std::string>& fileId,
                       const std::string& userId) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return errorReply(400, "bad_request", "The body is not a JSON object");
    // size counts only as a non-negative integer: 10 gives 10, while 10.5, -1, a string or a
    // missing size give 0.
    const std::uint64_t size = body.value("size", nlohmann::json(0)).is_number_unsigned()
                                   ? body["size"].get<std::uint64_t>() : 0;
    if (fileId) {
        auto found = files_.find(*fileId);
        if (found == files_.end()) return errorReply(404, "not_found", "Not Found");
        if (std::optional<Reply> refused = refusal(&found->second, nullptr, nullptr, size, userId)) return *refused;
        // The answer points at the upload path that route() maps to a new version of this file;
        // upload_token is null.
        return jsonReply(200, {{"upload_url", origin_ + "/upload/2.0/files/" + *fileId + "/content"},
                               {"upload_token", nullptr}});
    }
    if (!body.contains("name") || !body["name"].is_string()) return errorReply(400, "bad_request", "No name");
    const std::string name = body["name"];
    // parent.id from the body, or the root folder.
    const std::string parent = parentIdOf(body);
    if (std::optional<Reply> refused = refusal(nullptr, &name, &parent, size, userId)) return *refused;
    return jsonReply(200, {{"upload_url", origin_ + "/upload/2.0/files/content"}, {"upload_token", nullptr}});
}

Reply State::upload(const Incoming& request, const std::optional<std::string>& fileId, const std::string& userId) {
    const std::optional<std::vector<Part>> parts =
        parseMultipart(request.body, request.header("Content-Type").value_or(""));
    if (!parts) return errorReply(400, "bad_request", "The body is not multipart/form-data");
    const Part* metadata = nullptr;
    const Part* content = nullptr;
    for (const Part& part : *parts) {
        // A part named metadata or attributes holds the JSON, and a part named file holds the
        // content; a later part of the same name replaces an earlier one.
        const std::string name = part.dispositionParameter("name").value_or("");
        if (name == "metadata" || name == "attributes") metadata = &part;
        if (name == "file") content = &part;
    }
    if (!metadata || !content) return errorReply(400, "bad_request", "Missing metadata or file part");
    const nlohmann::json attributes = nlohmann::json::parse(metadata->content, nullptr, false);
    // The metadata must be a JSON object even for a new version, where its fields are not used
    // further.
    if (!attributes.is_object()) return errorReply(400, "bad_request", "Metadata is not a JSON object");
    const std::optional<std::string> digest = request.header("Content-MD5");
    // When present, the Content-MD5 header is compared with Encryption::calculateSHA1ofData of the
    // file part; without the header, no check is made.
    if (digest && *digest != Encryption::calculateSHA1ofData(content->content)) {
        return errorReply(400, "bad_digest", "The specified Content-MD5 did not match what we received");
    }
    if (fileId) {
        auto found = files_.find(*fileId);
        if (found == files_.end()) return errorReply(404, "not_found", "Not Found");
        // Refusal runs before storeVersion, so a refused upload stores no content.
        if (std::optional<Reply> refused = refusal(&found->second, nullptr, nullptr, content->content.size(), userId)) {
            return *refused;
        }
        // The new version becomes the last entry and so the current one, and save() persists it.
        found->second.versions.push_back(storeVersion(*fileId, content->content));
        save();
        // The answer gives the file's information after the new version, as a one-entry list.
        return jsonReply(201, {{"total_count", 1}, {"entries", {fileJson(found->second)}}});
    }
    if (!attributes.contains("name") || !attributes["name"].is_string()) {
        return errorReply(400, "bad_request", "No name");
    }
    File file;
    file.name = attributes["name"];
    file.parentId = parentIdOf(attributes);
    // Validated before an id is assigned or any content is stored.
    if (std::optional<Reply> refused = refusal(nullptr, &file.name, &file.parentId, content->content.size(), userId)) {
        return *refused;
    }
    file.id = newId();
    // The uploader owns the new file.
    file.ownerId = userId;
    file.versions.push_back(storeVersion(file.id, content->content));
    // The id is copied before file is moved into files_.
    const std::string id = file.id;
    files_[id] = std::move(file);
    save();
    return jsonReply(201, {{"total_count", 1}, {"entries", {fileJson(files_.at(id))}}});
}

}  // namespace nuv::standin
