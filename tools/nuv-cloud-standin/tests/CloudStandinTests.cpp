#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/Encryption.h"
#include "platform/HttpClient.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace nuv::standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The same boundary must appear in both the body built by multipart and the Content-Type header
// built by upload.
const std::string kBoundary = "XyZ";

// Polls every 10 ms. It returns true as soon as `done` holds, or false once `limit` has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

fs::path freshFolder(const std::string& name) {
    // The process id in the name keeps test processes running at the same time apart. Removing the
    // folder first keeps an earlier run's files from carrying over.
    const fs::path folder = fs::temp_directory_path() / ("standin-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    return folder;
}

class StandinTest : public ::testing::Test {
protected:
    StandinTest() : folder_(freshFolder("t")), cloud_(std::make_unique<CloudStandin>(Options{.dataFolder = folder_})) {}
    ~StandinTest() override {
        cloud_.reset();
        fs::remove_all(folder_);
    }

    HttpResponse call(const std::string& method, const std::string& path, std::string body = {},
                      HttpHeaders headers = {}, HttpTransfer transfer = {}) {
        HttpRequest request;
        request.method = method;
        // Absolute URLs, such as an upload_url from a preflight, are used as given. Paths are
        // joined to the origin.
        request.url = path.rfind("http", 0) == 0 ? path : cloud_->origin() + path;
        request.headers = std::move(headers);
        request.body = std::move(body);
        HttpResponse response;
        // The outcome is kept for the tests that expect a timeout. The response is returned either
        // way.
        lastOutcome_ = client_->perform(request, response, transfer);
        return response;
    }
    HttpResponse authorised(const std::string& method, const std::string& path, const std::string& token,
                            std::string body = {}, HttpHeaders headers = {}) {
        headers.set("Authorization", "Bearer " + token);
        return call(method, path, std::move(body), std::move(headers));
    }
    json grant(const std::string& form) {
        HttpResponse response = call("POST", "/oauth2/token", form);
        // EXPECT rather than ASSERT lets the parse run, so a non-JSON error body throws from
        // json::parse.
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body);
    }
    std::string codeForm(const std::string& code) {
        return "grant_type=authorization_code&code=" + code + "&redirect_uri=x&client_id=" +
               cloud_->options().clientId + "&client_secret=" + cloud_->options().clientSecret;
    }
    // Each call issues and spends a fresh authorization code.
    std::string accessToken() { return grant(codeForm(cloud_->issueAuthorizationCode()))["access_token"]; }
    static std::string multipart(const std::string& metadata, const std::string& content) {
        // Builds a metadata part and then a file part. The leading CRLF lands before the first
        // delimiter, where the parser ignores it.
        return "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata +
               "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n" +
               "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
    }
    HttpResponse upload(const std::string& url, const std::string& token, const std::string& metadata,
                        const std::string& content, std::string digest = {}) {
        HttpHeaders headers{{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
        // The Content-MD5 header carries the SHA-1 of the content unless a test passes its own
        // digest, as "0000" does to provoke bad_digest.
        headers.set("Content-MD5", digest.empty() ? Encryption::calculateSHA1ofData(content) : digest);
        return authorised("POST", url, token, multipart(metadata, content), headers);
    }

    fs::path folder_;
    std::unique_ptr<CloudStandin> cloud_;
    std::shared_ptr<HttpClient> client_ = makeDefaultHttpClient();
    HttpOutcome lastOutcome_ = HttpOutcome::Completed;
};

// Covers single-use codes, rotating refresh tokens, and the refusals of the token endpoint.
TEST_F(StandinTest, CodesServeOnceAndRefreshTokensRotate) {
    const std::string code = cloud_->issueAuthorizationCode();
    const json tokens = grant(codeForm(code));
    EXPECT_EQ(tokens["token_type"], "bearer");
    HttpResponse again = call("POST", "/oauth2/token", codeForm(code));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(json::parse(again.body)["error"], "invalid_grant");

    const std::string refresh = "grant_type=refresh_token&refresh_token=" + tokens["refresh_token"].get<std::string>() +
                                "&client_id=" + cloud_->options().clientId + "&client_secret=" +
                                cloud_->options().clientSecret;
    const json renewed = grant(refresh);
    EXPECT_NE(renewed["access_token"], tokens["access_token"]);
    EXPECT_EQ(call("POST", "/oauth2/token", refresh).status, 400) << "a refresh token serves once";
    // The repeated `code` is refused before any lookup, so the fresh code issued here stays
    // unused.
    EXPECT_EQ(call("POST", "/oauth2/token", codeForm(cloud_->issueAuthorizationCode()) + "&code=again").status, 400)
        << "a parameter given twice is refused";
    // The wrong client is refused before the code lookup.
    EXPECT_EQ(call("POST", "/oauth2/token", "grant_type=authorization_code&code=" + cloud_->issueAuthorizationCode() +
                                                "&client_id=other&client_secret=x").status,
              400);
}

TEST_F(StandinTest, BearerTokensAreCheckedWithTheServicesChallenges) {
    const std::string token = accessToken();
    HttpResponse me = authorised("GET", "/2.0/users/me", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(json::parse(me.body)["id"], cloud_->defaultUserId());

    // With no token at all, the 401 challenge does not name invalid_token. Only a presented but
    // bad or expired token does.
    HttpResponse none = call("GET", "/2.0/users/me");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.headers.value("WWW-Authenticate").value_or("").find("invalid_token"), std::string::npos);
    cloud_->expireAccessTokens();
    HttpResponse expired = authorised("GET", "/2.0/users/me", token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_NE(expired.headers.value("WWW-Authenticate").value_or("").find("error=\"invalid_token\""),
              std::string::npos);
}

TEST_F(StandinTest, TokenExchangeNeedsOneTargetAndTheEnvironment) {
    const std::string token = accessToken();
    const std::string base = "subject_token=" + token +
                             "&subject_token_type=urn:ietf:params:oauth:token-type:access_token"
                             "&scope=item_upload item_download item_share&grant_type=" +
                             cloud_->options().exchangeGrantType;
    // The link is percent-encoded so its '&' and '=' do not split the form. "nuvcl_env" is the
    // environment key with the default prefix.
    const json exchanged = grant(base + "&nuv_shared_link=https%3A%2F%2Fx%2Fs%3Fa%3D1%26b%3D2&nuvcl_env=Prod");
    EXPECT_TRUE(exchanged["expires_in"].is_number());
    EXPECT_FALSE(exchanged.contains("refresh_token"));
    // No target is given, so exactly-one fails.
    EXPECT_EQ(call("POST", "/oauth2/token", base + "&nuvcl_env=Prod").status, 400);
    // A target is given but no environment.
    EXPECT_EQ(call("POST", "/oauth2/token", base + "&resource=r").status, 400);
}

TEST_F(StandinTest, FilesVersionsPreflightsAndUploads) {
    const std::string token = accessToken();
    const std::string id = cloud_->addFile("Report.docx", "first");
    // Right after addFile there is one version, so back() is the first one.
    const std::string firstVersion = cloud_->file(id)->versions.back().id;
    json info = json::parse(authorised("GET", "/2.0/files/" + id + "?fields=id,sha1", token).body);
    EXPECT_EQ(info["sha1"], Encryption::calculateSHA1ofData(std::string("first")));
    EXPECT_EQ(info["file_version"]["id"], firstVersion);
    EXPECT_TRUE(info["lock"].is_null());

    HttpResponse preflight = authorised("OPTIONS", "/2.0/files/" + id + "/content", token, R"({"size":6})");
    ASSERT_EQ(preflight.status, 200) << preflight.body;
    const std::string uploadUrl = json::parse(preflight.body)["upload_url"];
    // The wrong digest is refused with the code bad_digest. The upload after it, with the right
    // digest, stores "second" as the newest version.
    EXPECT_EQ(json::parse(upload(uploadUrl, token, R"({"name":"Report.docx"})", "second", "0000").body)["code"],
              "bad_digest");
    HttpResponse uploaded = upload(uploadUrl, token, R"({"name":"Report.docx"})", "second");
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    EXPECT_EQ(json::parse(uploaded.body)["entries"][0]["id"], id);
    EXPECT_EQ(cloud_->content(id), "second");
    // `version` reads an older version, which is still kept.
    HttpResponse old = authorised("GET", "/2.0/files/" + id + "/content?fields=id&version=" + firstVersion, token);
    EXPECT_EQ(old.body, "first");

    // A new copy: the name must be free in its folder.
    auto copyPreflight = [&](const std::string& name) {
        return authorised("OPTIONS", "/2.0/files/content", token,
                          json{{"name", name}, {"parent", {{"id", "0"}}}, {"size", 1}}.dump());
    };
    // "report.DOCX" clashes with "Report.docx", so names in a folder are compared without regard
    // to case.
    HttpResponse taken = copyPreflight("report.DOCX");
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(json::parse(taken.body)["code"], "item_name_in_use");
    // A name of 256 characters is refused with item_name_too_long.
    EXPECT_EQ(json::parse(copyPreflight(std::string(256, 'n')).body)["code"], "item_name_too_long");
    HttpResponse free = copyPreflight("Report (1).docx");
    ASSERT_EQ(free.status, 200);
    HttpResponse copy = upload(json::parse(free.body)["upload_url"], token,
                               R"({"name":"Report (1).docx","parent":{"id":"0"}})", "copy");
    ASSERT_EQ(copy.status, 201) << copy.body;
    // A new copy starts with exactly one version.
    EXPECT_EQ(cloud_->findFile("0", "Report (1).docx")->versions.size(), 1u);
    // Uploading again to the same new-file URL is refused with 409, since the name is now taken.
    EXPECT_EQ(upload(json::parse(free.body)["upload_url"], token, R"({"name":"Report (1).docx"})", "x").status, 409);
}

TEST_F(StandinTest, LocksTrashAndLimitsRefuseUploads) {
    const std::string token = accessToken();
    const std::string id = cloud_->addFile("a.txt", "a");
    // Preflights a 5-byte upload and returns its error code, or "" when it is allowed.
    auto codeOf = [&] {
        return json::parse(authorised("OPTIONS", "/2.0/files/" + id + "/content", token, R"({"size":5})").body)
            .value("code", "");
    };
    cloud_->lockFile(id, cloud_->addUser("Other", "other@nuv.example"));
    EXPECT_EQ(codeOf(), "access_denied_item_locked");
    cloud_->unlockFile(id);
    cloud_->setCanUpload(id, false);
    EXPECT_EQ(codeOf(), "access_denied_insufficient_permissions");
    cloud_->setCanUpload(id, true);
    // A file size limit of 4 is below the preflight size of 5. Each limit is set back to 0 before
    // the next check, and the checks that follow pass on to other codes.
    cloud_->setFileSizeLimit(4);
    EXPECT_EQ(codeOf(), "file_size_limit_exceeded");
    cloud_->setFileSizeLimit(0);
    cloud_->setStorageLimit(5);
    EXPECT_EQ(codeOf(), "storage_limit_exceeded");
    cloud_->setStorageLimit(0);
    cloud_->trashFile(id);
    // A trashed file gets "trashed" from the upload preflight and 404 from the info call.
    EXPECT_EQ(codeOf(), "trashed");
    EXPECT_EQ(authorised("GET", "/2.0/files/" + id, token).status, 404);
}

// Queued failures each wait for their endpoint. "content" answers two calls, and the others answer
// once, since no count is given.
TEST_F(StandinTest, FailuresAnswerTheNextMatchingCalls) {
    const std::string token = accessToken();
    const std::string id = cloud_->addFile("a.txt", "a");
    cloud_->failNext({.status = 403, .code = "access_denied_insufficient_permissions", .endpoint = "content", .count = 2});
    cloud_->failNext({.status = 401, .wwwAuthenticate = invalidTokenChallenge(), .endpoint = "info"});
    cloud_->failNext({.status = 302, .noBody = true, .location = "http://127.0.0.2:9/x", .endpoint = "user"});
    HttpResponse info = authorised("GET", "/2.0/files/" + id, token);
    EXPECT_EQ(info.status, 401);
    EXPECT_NE(info.headers.value("WWW-Authenticate")->find("invalid_token"), std::string::npos);
    // The info failure had no count, so the second call goes through.
    EXPECT_EQ(authorised("GET", "/2.0/files/" + id, token).status, 200);
    for (int i = 0; i < 2; ++i) {
        HttpResponse content = authorised("GET", "/2.0/files/" + id + "/content", token);
        EXPECT_EQ(content.status, 403);
        EXPECT_EQ(json::parse(content.body)["code"], "access_denied_insufficient_permissions");
    }
    // After its two answers, the content failure is used up and the real body comes back.
    EXPECT_EQ(authorised("GET", "/2.0/files/" + id + "/content", token).body, "a");
    HttpResponse moved = authorised("GET", "/2.0/users/me", token);
    EXPECT_EQ(moved.status, 302);
    // The 302 is reported with its Location as redirectUrl, and the client does not follow it.
    EXPECT_EQ(moved.redirectUrl, "http://127.0.0.2:9/x");
    // requests() records each call with the endpoint name the failures match on.
    EXPECT_EQ(cloud_->requests().back().endpoint, "user");
}

TEST_F(StandinTest, AStalledBodySendsHalfAndWaits) {
    const std::string token = accessToken();
    const std::string id = cloud_->addFile("big.bin", std::string(100000, 'b'));
    // A stall answers 200 with the full Content-Length of 100000 but sends only half the body. The
    // client's 700 ms limit then ends the wait.
    cloud_->failNext({.endpoint = "content", .stall = true});
    HttpTransfer transfer;
    transfer.timeLimit = 700ms;
    HttpResponse response = call("GET", "/2.0/files/" + id + "/content", {},
                                 {{"Authorization", "Bearer " + token}}, transfer);
    EXPECT_EQ(lastOutcome_, HttpOutcome::TimedOut);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.expectedLength, 100000);
    EXPECT_EQ(response.body.size(), 50000u);
}

TEST_F(StandinTest, SlowedDownloadsSpreadTheBodyOverTheirDuration) {
    const std::string token = accessToken();
    std::string content(300000, '\0');
    // A varied byte pattern makes a misordered or repeated piece show up in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const std::string id = cloud_->addFile("slow.bin", content);
    // Over 600 ms the 300000 bytes go out as 12 pieces: 300000 / 12 = 25000 bytes, one every 600 /
    // 12 = 50 ms.
    cloud_->setDownloadDuration(600ms);
    std::vector<std::int64_t> seen;
    HttpTransfer transfer;
    transfer.progress = [&](std::int64_t received, std::int64_t) { seen.push_back(received); };
    const auto start = std::chrono::steady_clock::now();
    HttpResponse slow = call("GET", "/2.0/files/" + id + "/content", {}, {{"Authorization", "Bearer " + token}},
                             transfer);
    // 590 rather than 600 leaves 10 ms of slack for clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 590ms) << "the last piece is due 600 ms in";
    EXPECT_EQ(slow.status, 200);
    EXPECT_TRUE(slow.body == content);
    // The stand-in sent the body in twelve even pieces, none before its time,
    // the first 50 ms in and the last at 600 ms.
    const std::vector<PacedPiece> pieces = cloud_->lastPacedBody();
    ASSERT_EQ(pieces.size(), 12u);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Piece i is due at 50 * (i + 1) ms: 50, 100, and so on up to 600.
        EXPECT_EQ(pieces[i].due, std::chrono::milliseconds(50 * (i + 1))) << "piece " << i;
        EXPECT_GE(pieces[i].sent, pieces[i].due) << "piece " << i;
        EXPECT_EQ(pieces[i].bytes, 25000u) << "piece " << i;
        bytes += pieces[i].bytes;
    }
    EXPECT_EQ(bytes, content.size());
    // The client had part of the body before the rest was written: a client
    // that ran not once in the 550 ms between the first and the last piece
    // would see it whole, which no scheduler does.
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [&](auto n) { return n > 0 && n < 300000; }), 1)
        << "the body arrives in pieces";
    // The connection stays usable, and full speed comes back.
    cloud_->setDownloadDuration(0ms);
    EXPECT_TRUE(authorised("GET", "/2.0/files/" + id + "/content", token).body == content);
}

TEST_F(StandinTest, HeldUploadsWaitForTheirReleaseAndDropWhenTheClientHasGone) {
    const std::string token = accessToken();
    const std::string id = cloud_->addFile("held.txt", "one");
    const std::string url = "/upload/2.0/files/" + id + "/content";
    auto control = [&](const std::string& method, const std::string& path) {
        HttpResponse response = call(method, "/_standin/" + path);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        // Parsing without exceptions turns a non-JSON body into a discarded value instead of
        // throwing.
        return json::parse(response.body, nullptr, false);
    };
    // A 60 s hold leaves the release to the test itself.
    control("POST", "hold-uploads?seconds=60");
    EXPECT_EQ(control("GET", "holds"), (json{{"holding", true}, {"held", 0}}));
    // A negative number of seconds is refused with 400.
    EXPECT_EQ(call("POST", "/_standin/hold-uploads?seconds=-1").status, 400);

    // A client that waits gets its answer once the upload is let go.
    HttpResponse answered;
    // The thread uses its own client, since the fixture's client keeps serving the main thread.
    // perform blocks until the held upload is released.
    std::thread waiting([&] {
        auto client = makeDefaultHttpClient();
        HttpRequest request;
        request.method = "POST";
        request.url = cloud_->origin() + url;
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary},
                           {"Authorization", "Bearer " + token}};
        request.body = multipart(R"({"name":"held.txt"})", "two");
        client->perform(request, answered);
    });
    ASSERT_TRUE(cloud_->waitForHeldUploads(1, 10s));
    EXPECT_EQ(control("GET", "holds")["held"], 1);
    EXPECT_EQ(cloud_->file(id)->versions.size(), 1u) << "nothing is stored while held";

    // A client that gives up meanwhile: its upload is dropped on release.
    HttpTransfer impatient;
    impatient.timeLimit = 300ms;
    HttpHeaders headers{{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
    headers.set("Authorization", "Bearer " + token);
    // The impatient call gives up after 300 ms, but its upload stays held and becomes the second
    // one.
    call("POST", url, multipart(R"({"name":"held.txt"})", "three"), headers, impatient);
    EXPECT_EQ(lastOutcome_, HttpOutcome::TimedOut);
    ASSERT_TRUE(cloud_->waitForHeldUploads(2, 10s));

    // On release, the waiting client gets 201. The gone client's upload is dropped, so only "two"
    // becomes a version.
    control("POST", "release-uploads");
    waiting.join();
    EXPECT_EQ(answered.status, 201) << answered.body;
    // Polling is needed because dropping the gone client's upload may finish after the release
    // call answers.
    ASSERT_TRUE(waitUntil([&] { return cloud_->heldUploads() == 0; }));
    EXPECT_EQ(cloud_->file(id)->versions.size(), 2u);
    EXPECT_EQ(cloud_->content(id), "two");
    // The release also ends holding, so the next upload goes straight through.
    EXPECT_EQ(upload(url, token, R"({"name":"held.txt"})", "four").status, 201) << "no more holds";

    // A hold's time-out lets the upload go on by itself.
    cloud_->holdUploads(200ms);
    EXPECT_EQ(upload(url, token, R"({"name":"held.txt"})", "five").status, 201);
    EXPECT_EQ(cloud_->content(id), "five");
}

TEST(StandinState, TheFolderKeepsFilesAcrossRuns) {
    const fs::path folder = freshFolder("keep");
    std::string id;
    {
        // The inner scope destroys this instance before another one opens the same folder.
        CloudStandin cloud({.dataFolder = folder});
        id = cloud.addFile("kept.txt", "kept");
        cloud.addVersion(id, "kept 2");
    }
    CloudStandin again({.dataFolder = folder});
    ASSERT_TRUE(again.file(id));
    EXPECT_EQ(again.file(id)->versions.size(), 2u);
    EXPECT_EQ(again.content(id), "kept 2");
    // A new file after reopening gets an id different from the kept one.
    EXPECT_NE(again.addFile("other.txt", "o"), id);
    fs::remove_all(folder);
}

// Runs the built program with a file, a code, a failure, slowed downloads and held uploads, then
// checks each over HTTP.
TEST(StandinProgram, RunsFromTheCommandLineAndStopsOnSigterm) {
    const fs::path folder = freshFolder("program");
    fs::create_directories(folder);
    { std::ofstream(folder / "seed.txt") << "seed"; }
    const std::string data = (folder / "data").string();
    const std::string seed = (folder / "seed.txt").string() + "=Seed.txt";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    // The child writes its stdout into the pipe and execs the program. _exit(127) is reached only
    // if execl fails.
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execl(NUV_STANDIN_PROGRAM, NUV_STANDIN_PROGRAM, "--data", data.c_str(), "--add-file", seed.c_str(),
                "--code", "--fail", "500:internal_server_error@check", "--slow-downloads", "0.3", "--hold-uploads",
                "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Reads the startup lines up to "ready", picking out the origin, the file id and the code.
    FILE* out = ::fdopen(pipeFds[0], "r");
    ASSERT_NE(out, nullptr);
    std::string origin, fileId, code, line;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) {
        line = buffer;
        // Drops the trailing newline.
        line.pop_back();
        if (line.rfind("origin ", 0) == 0) origin = line.substr(7);
        // The id is the text between "file " and the next space; the name follows it.
        if (line.rfind("file ", 0) == 0) fileId = line.substr(5, line.find(' ', 5) - 5);
        if (line.rfind("code ", 0) == 0) code = line.substr(5);
        if (line == "ready") break;
    }
    ASSERT_EQ(line, "ready");
    auto client = makeDefaultHttpClient();
    HttpRequest request;
    // The "check" failure answers the first /check with 500, and the second gets 200.
    request.url = origin + "/check";
    HttpResponse response;
    client->perform(request, response);
    EXPECT_EQ(response.status, 500);
    client->perform(request, response);
    EXPECT_EQ(response.status, 200);
    request.url = origin + "/_standin/files/" + fileId;
    client->perform(request, response);
    EXPECT_EQ(json::parse(response.body)["name"], "Seed.txt");
    // The printed code is 32 characters long.
    EXPECT_EQ(code.size(), 32u);
    request.url = origin + "/_standin/requests";
    client->perform(request, response);
    // Only the two /check calls are counted; the control call made before is not among them.
    EXPECT_EQ(json::parse(response.body).size(), 2u);
    request.url = origin + "/_standin/holds";
    client->perform(request, response);
    // --hold-uploads 5 leaves holding on.
    EXPECT_EQ(json::parse(response.body)["holding"], true);
    request.url = origin + "/oauth2/token";
    request.method = "POST";
    // The client credentials must match the program's default options.
    request.body = "grant_type=authorization_code&code=" + code +
                   "&client_id=placeholder-oauth-client-id&client_secret=placeholder-oauth-client-secret-not-a-real-secret";
    client->perform(request, response);
    ASSERT_EQ(response.status, 200) << response.body;
    request = {};
    request.url = origin + "/2.0/files/" + fileId + "/content";
    request.headers.set("Authorization", "Bearer " + json::parse(response.body)["access_token"].get<std::string>());
    const auto start = std::chrono::steady_clock::now();
    client->perform(request, response);
    EXPECT_EQ(response.body, "seed");
    // 250 ms is a lower bound for the 0.3 s given by --slow-downloads.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "--slow-downloads 0.3";
    // A collaboration added over the control calls shows in the file's collaborations.
    HttpRequest share;
    share.url = origin + "/_standin/files/" + fileId + "/collaborations";
    share.method = "POST";
    // The body of this control call is the collaboration's id.
    share.body = "collaboration-9";
    client->perform(share, response);
    EXPECT_EQ(response.status, 201);
    request.url = origin + "/2.0/files/" + fileId + "/collaborations";
    client->perform(request, response);
    EXPECT_NE(response.body.find("collaboration-9"), std::string::npos) << response.body;
    ::kill(pid, SIGTERM);
    int status = -1;
    ::waitpid(pid, &status, 0);
    std::fclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The folder holds both the seed file and the data folder, so it is removed as a whole.
    fs::remove_all(folder);
}

}  // namespace
}  // namespace nuv::standin
