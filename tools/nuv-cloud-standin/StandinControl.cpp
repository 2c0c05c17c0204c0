// The control calls under "/_standin/", for tests in other processes, the
// demo and the command line.

#include <cmath>
#include <map>

#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {

// Only digits and dots are let through, so signs, exponents and spaces fail before strtod runs;
// strtod must then use up the whole text, which rejects "." and "1.2.3". The result rounds to the
// nearest millisecond: "0.5" gives 500 ms, "3" gives 3000 ms, "0.0004" gives 0 ms. Values above
// 86400 or not finite give nothing.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    const std::string whole(text);
    if (whole.empty() || whole.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(whole.c_str(), &end);
    if (end != whole.c_str() + whole.size() || !std::isfinite(seconds) || seconds > 86400) return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Control calls:
//   POST /_standin/files?name=N[&parent=P]   body: the content -> {"id"}
//   POST /_standin/files/<id>/versions        body: the content -> {"id"}
//   GET  /_standin/files/<id>                 the file with its versions
//   POST /_standin/files/<id>/collaborations  body: a collaboration id -> {"id"}
//   POST /_standin/codes[?user=U]             -> {"code"}
//   POST /_standin/expire-tokens
//   POST /_standin/fail                       body: a failure as JSON
//   GET  /_standin/requests                   the requests so far
//   POST /_standin/slow-downloads?seconds=S   downloads answered over about S seconds (0: full speed)
//   POST /_standin/hold-uploads[?seconds=S]   uploads held until released, at most S seconds (600)
//   POST /_standin/release-uploads            held uploads go on; no more are held
//   GET  /_standin/holds                      -> {"holding", "held"}
Reply State::control(const Incoming& request, const std::vector<std::string>& path) {
    // Runs from route() inside handle(), so mutex_ is already held, and the *Locked state calls
    // are used for that reason. Query pairs go into a map in order, so a repeated key keeps its
    // last value.
    const std::string query = queryOf(request.target);
    std::map<std::string, std::string> parameters;
    for (auto& [key, value] : parseForm(query)) parameters[key] = value;
    const bool post = request.method == "POST";
    if (path.size() == 2 && path[1] == "files" && post) {
        // operator[] yields an empty string for a missing key, so an absent or empty name is
        // refused here; owner is read the same way and may be empty.
        if (parameters["name"].empty()) return errorReply(400, "bad_request", "No name");
        const std::string id = addFileLocked(parameters["name"], request.body, parameters["owner"],
                                             parameters.count("parent") ? parameters["parent"] : "0");
        return jsonReply(201, {{"id", id}});
    }
    if (path.size() == 4 && path[1] == "files" && path[3] == "versions" && post) {
        // An empty id is how addVersionLocked reports an unknown file.
        const std::string id = addVersionLocked(path[2], request.body);
        return id.empty() ? errorReply(404, "not_found", "Not Found") : jsonReply(201, {{"id", id}});
    }
    if (path.size() == 4 && path[1] == "files" && path[3] == "collaborations" && post) {
        auto found = files_.find(path[2]);
        if (found == files_.end()) return errorReply(404, "not_found", "Not Found");
        if (request.body.empty()) return errorReply(400, "bad_request", "No collaboration id");
        // The body text itself is the collaboration id; the same id sent twice is stored twice.
        found->second.collaborations.push_back(request.body);
        save();
        return jsonReply(201, {{"id", request.body}});
    }
    if (path.size() == 3 && path[1] == "files" && request.method == "GET") {
        auto found = files_.find(path[2]);
        if (found == files_.end()) return errorReply(404, "not_found", "Not Found");
        // The same fields as the service's file information, plus every version, oldest first.
        nlohmann::json json = fileJson(found->second);
        json["versions"] = nlohmann::json::array();
        for (const VersionInfo& v : found->second.versions) {
            json["versions"].push_back({{"id", v.id}, {"sha1", v.sha1}, {"size", v.size}});
        }
        return jsonReply(200, json);
    }
    if (path.size() == 2 && path[1] == "codes" && post) {
        // Without ?user= the empty string is passed, which the header documents as the default
        // user.
        const std::string code = issueCodeLocked(parameters["user"]);
        return jsonReply(201, {{"code", code}});
    }
    if (path.size() == 2 && path[1] == "expire-tokens" && post) {
        // Dropping every access token makes later calls fail authorise() with the invalid-token
        // challenge; only accessTokens_ is cleared.
        accessTokens_.clear();
        return jsonReply(200, nlohmann::json::object());
    }
    if (path.size() == 2 && path[1] == "fail" && post) {
        // Parsed without exceptions: bad JSON becomes a discarded value that is not an object. A
        // field of the wrong type still throws from value(), which handle() turns into a 500.
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return errorReply(400, "bad_request", "The body is not a JSON object");
        Failure failure;
        failure.status = body.value("status", 500L);
        failure.code = body.value("code", "");
        failure.noBody = body.value("no_body", false);
        failure.wwwAuthenticate = body.value("www_authenticate", "");
        // The literal "invalid_token" is shorthand for the full challenge text.
        if (failure.wwwAuthenticate == "invalid_token") failure.wwwAuthenticate = invalidTokenChallenge();
        failure.location = body.value("location", "");
        failure.endpoint = body.value("endpoint", "");
        failure.count = body.value("count", 1);
        failure.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        failure.stall = body.value("stall", false);
        failure.reset = body.value("reset", false);
        // A count of zero or less queues nothing, yet still answers 200.
        if (failure.count > 0) failures_.push_back(failure);
        return jsonReply(200, nlohmann::json::object());
    }
    if (path.size() == 2 && path[1] == "requests" && request.method == "GET") {
        nlohmann::json list = nlohmann::json::array();
        // Only method, target, endpoint and full body length are listed; control calls never
        // appear because handle() does not record them.
        for (const RecordedRequest& r : requests_) {
            list.push_back({{"method", r.method}, {"target", r.target}, {"endpoint", r.endpoint},
                            {"bodyLength", r.bodyLength}});
        }
        return jsonReply(200, list);
    }
    if (path.size() == 2 && path[1] == "slow-downloads" && post) {
        // seconds is required: a missing one reads as empty, which parseSeconds refuses. "0"
        // returns downloads to full speed.
        const std::optional<std::chrono::milliseconds> duration = parseSeconds(parameters["seconds"]);
        if (!duration) return errorReply(400, "bad_request", "seconds must be a number of seconds");
        downloadDuration_ = *duration;
        return jsonReply(200, nlohmann::json::object());
    }
    if (path.size() == 2 && path[1] == "hold-uploads" && post) {
        const std::optional<std::chrono::milliseconds> timeout =
            parameters.count("seconds") ? parseSeconds(parameters["seconds"]) : std::chrono::minutes(10);
        if (!timeout) return errorReply(400, "bad_request", "seconds must be a number of seconds");
        holdUploadsLocked(*timeout);
        return jsonReply(200, nlohmann::json::object());
    }
    if (path.size() == 2 && path[1] == "release-uploads" && post) {
        releaseUploadsLocked();
        return jsonReply(200, nlohmann::json::object());
    }
    if (path.size() == 2 && path[1] == "holds" && request.method == "GET") {
        // holding tells whether new uploads are being held; held is the count held_ that handle()
        // raises.
        return jsonReply(200, {{"holding", holdFor_.has_value()}, {"held", held_}});
    }
    return errorReply(404, "not_found", "No such control call");
}

}  // namespace nuv::standin
