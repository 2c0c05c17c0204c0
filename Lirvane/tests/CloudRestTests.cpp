/*
 * Tests the REST layer: NUVEditApi, the result codes it makes, and NUVV2Api beneath it, run
 * against the fixture's simulated cloud. Each test prepares a file with tokens, queues failures
 * with cloud->failNext for a named endpoint, and calls one edit method. It then checks the integer
 * result code, the recorded requests, the service's stored content or the captured log lines. The
 * RestTest fixture shares one api and one edit object per test. A queued failure applies to the
 * next matching request, so each failNext must come just before the call meant to meet it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "Lirvane/Messages.h"
#include "Lirvane/Nuv API/DownloadStagingFile.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/tests/CloudCallsFixture.h"
#include "logging/Encryption.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

// Fixture that wires a NUVV2Api to the fixture's services and auth, and wraps it in the NUVEditApi
// that most tests drive.
class RestTest : public CloudCallsTest {
protected:
    // The delays are cut to 10 ms so that retries and connectivity waits inside the tests finish
    // quickly.
    RestTest() {
        api->setRetryDelay(10ms);
        api->setConnectivityDelays(10ms, 10ms);
    }
    // Collects, in request order, the "name" field of each recorded preflight body, with "" when a
    // body has none. Tests compare it with the sequence of names a copy search tried.
    std::vector<std::string> preflightNames() const {
        std::vector<std::string> names;
        for (const auto& r : cloud->requests()) {
            if (r.endpoint == "preflight") names.push_back(nlohmann::json::parse(r.body).value("name", ""));
        }
        return names;
    }

    // The api is constructed before edit, which holds it, and member order guarantees this.
    std::shared_ptr<NUVV2Api> api = std::make_shared<NUVV2Api>(services(), &auth);
    NUVEditApi edit{api, ops};
};

// Compares the multipart body byte for byte with a stored golden file, so any change to
// boundaries, quoting or escaping shows up.
TEST(UploadBody, MatchesTheGoldenFile) {
    // Read in binary mode so that CRLF pairs in the golden file reach the comparison unchanged.
    std::ifstream in(std::string(NUV_TEST_DATA_DIR) + "/upload-body.golden", std::ios::binary);
    const std::string golden(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(golden.empty());
    // The explicit length of 15 keeps the embedded NUL. The data also holds a CRLF and a "--" so
    // the body must not be cut or split on them.
    const std::string data("hello\0\r\n--world", 15);
    // The name mixes quotes, a CRLF and non-ASCII UTF-8 bytes, so the metadata part must escape
    // them and still match the golden bytes.
    EXPECT_EQ(NUVV2Api::multipartUploadBody(data, "Q1 \"final\"\r\n\xC3\xA9.docx", "12345"), golden);
    // With no parent, the JSON metadata part holds only the name, followed by the next boundary.
    const std::optional<std::string> noParent = NUVV2Api::multipartUploadBody("x", "a.txt", std::nullopt);
    EXPECT_THAT(*noParent, ::testing::HasSubstr("\r\n\r\n{\"name\":\"a.txt\"}\r\n--"));
    // An invalid UTF-8 byte in the name makes the builder return nullopt rather than a body.
    EXPECT_FALSE(NUVV2Api::multipartUploadBody("x", "bad\xFF.txt", std::nullopt)) << "a name that is not UTF-8";
}

TEST_F(RestTest, FileInformationOfARecordedCopyIsAuthorisedByTheGivenFile) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    const std::string copy = cloud->addFile("Report (1).docx", "copy");
    // Recording a copy's id under the new-file-id control field makes later calls for id address
    // the copy instead.
    ops.saveControl(id, kNewFileIdControlFieldName, plist::Value(copy));
    std::shared_ptr<const NUVFile> file;
    // Result 0 is success, and the returned file is the copy with the copy's content digest.
    ASSERT_EQ(edit.getFileInfoForFileID(id, &file), 0);
    EXPECT_EQ(file->resourceId(), copy);
    EXPECT_EQ(file->sha1(), Encryption::calculateSHA1ofData(std::string("copy")));
    const standin::RecordedRequest request = cloud->requests().back();
    // The request goes to the copy's own files path, with the field list in the query.
    EXPECT_THAT(request.target, ::testing::StartsWith("/2.0/files/" + copy + "?fields=id,name,sha1,"));
    // The copy is fetched with the access token stored for the original id, not a token of its
    // own.
    EXPECT_EQ(request.header("Authorization"), "Bearer " + recordField(id, kAccessTokenControlFieldName));
    // A null out-parameter is accepted, and an empty collaborations list still counts as success.
    EXPECT_EQ(edit.getFileCollaborationsForFileID(id, nullptr), 0) << "an empty list is a success";
}

TEST_F(RestTest, ResultCodesOfFileInformationDownloadAndUser) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    const std::string otherChallenge = "Bearer realm=\"Service\", error=\"insufficient_scope\"";
    // Each row queues one failure and gives the code expected from each of the three calls. For
    // example, a 401 with an insufficient_scope challenge gives 2 for information, 3 for download
    // and 1 for the current user.
    struct Case {
        standin::Failure failure;
        std::int64_t info, download, user;
    } cases[] = {
        {{.status = 403}, 2, 2, 2},
        {{.status = 401, .wwwAuthenticate = otherChallenge}, 2, 3, 1},
        {{.status = 404, .code = "trashed"}, 3, 6, 2},
        {{.status = 404, .noBody = true}, 1, 1, 2},
        {{.status = 403, .code = "access_denied_item_locked"}, 2, 4, 2},
        {{.status = 403, .code = "access_denied_insufficient_permissions"}, 2, 5, 2},
        {{.status = 403, .code = "storage_limit_exceeded"}, 2, 2, 2},
        {{.status = 500}, 4, 7, 2},
        {{.status = 418}, 4, 7, 2},
    };
    // The latest version's id, so downloads ask for an exact version.
    const std::string version = cloud->file(id)->versions.back().id;
    // Each failure is queued three times with a different endpoint, because one queued failure is
    // used up by the next matching request.
    for (Case& c : cases) {
        const std::string label = std::to_string(c.failure.status) + " " + c.failure.code;
        c.failure.endpoint = "info";
        cloud->failNext(c.failure);
        EXPECT_EQ(edit.getFileInfoForFileID(id, nullptr), c.info) << label;
        c.failure.endpoint = "content";
        cloud->failNext(c.failure);
        // data starts as "stale" so the check after the call shows that a failed download clears
        // the out-parameter.
        std::optional<std::string> data = "stale";
        EXPECT_EQ(edit.downloadFileForFileID(id, "Report.docx", version, &data), c.download) << label;
        EXPECT_FALSE(data) << label;
        c.failure.endpoint = "user";
        cloud->failNext(c.failure);
        EXPECT_EQ(edit.getCurrentUserForFileID(id, nullptr), c.user) << label;
    }
    std::optional<std::string> data;
    // With no failure queued the same download succeeds, which shows that no failure lingers after
    // the loop.
    ASSERT_EQ(edit.downloadFileForFileID(id, "Report.docx", version, &data), 0);
    EXPECT_EQ(data, "v1");
    // The content request carries the same field list as the information call, plus the requested
    // version.
    EXPECT_EQ(cloud->requests().back().target,
              "/2.0/files/" + id + "/content?fields=id,name,sha1,size,parent,lock,file_version,owned_by,"
              "is_accessible_via_shared_link,permissions&version=" + version);
    // Transfer-row updates are posted to the loop, so pending work must run before the start and
    // stop entries can be seen.
    loop->runPending();
    EXPECT_THAT(transferRows->changes(), ::testing::Contains("start " + id + " Report.docx"));
    EXPECT_EQ(transferRows->changes().back(), "stop " + id);
    // For an id that has no token, the call returns 4 without sending a request.
    EXPECT_EQ(edit.getFileInfoForFileID("no-token", nullptr), 4) << "no request without a token";
    // The test expects the opt-in status call to return 1 for id "1".
    EXPECT_EQ(edit.getCollaborationOptInStatusForFileID("1", nullptr), 1);
}

// The log never holds a document: a download cut off after its answer began
// logs nothing of what arrived, and an error answer's body appears only when
// it is the service's error answer, bounded.
TEST_F(RestTest, ErrorBodiesAreLoggedOnlyAsServiceAnswersAndNeverForContent) {
    std::string document;
    while (document.size() < 64 * 1024) document += "PRIVATE-DOCUMENT-TEXT ";
    const std::string id = fileWithTokens("Report.docx", document);
    const std::string version = cloud->file(id)->versions.back().id;
    auto sink = std::make_shared<CapturingSink>();
    LogFacility::shared().addSink(sink);
    // Debug level is enabled so that the most verbose log paths are checked as well.
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);

    // The content answer starts and then stalls for 200 ms, which cuts off a download that has
    // already received bytes.
    cloud->failNext({.endpoint = "content", .stall = true, .stallFor = 200ms});
    std::optional<std::string> data;
    EXPECT_NE(edit.downloadFileForFileID(id, "Report.docx", version, &data), 0);
    EXPECT_FALSE(data);
    // An HTML page of 6 + 20000 + 19 = 20025 bytes, not a service error answer, so only its size
    // may be logged.
    const std::string page = "<html>" + std::string(20000, 'x') + "PRIVATE-PAGE</html>";
    cloud->failNext({.status = 502, .body = page, .endpoint = "info"});
    EXPECT_NE(edit.getFileInfoForFileID(id, nullptr), 0);
    // A service error answer with a code, whose JSON body is expected in the log.
    cloud->failNext({.status = 404, .code = "trashed", .endpoint = "info"});
    EXPECT_NE(edit.getFileInfoForFileID(id, nullptr), 0);
    // Flushed before reading, so that queued lines reach the sink.
    LogFacility::shared().flush();

    bool sawPageSize = false, sawServiceAnswer = false;
    for (const std::string& line : sink->texts()) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("PRIVATE-")));
        // Each line, with its prefix and the bounded body, must stay within twice
        // kLoggedErrorBodyLimit.
        EXPECT_LE(line.size(), 2 * kLoggedErrorBodyLimit);
        // The page is described only by its byte count, 20025 here, and a note that it is not a
        // service answer.
        sawPageSize = sawPageSize || line.find("(" + std::to_string(page.size()) + " bytes, not a service error "
                                               "answer)") != std::string::npos;
        sawServiceAnswer = sawServiceAnswer || line.find("\"code\":\"trashed\"") != std::string::npos;
    }
    EXPECT_TRUE(sawPageSize);
    EXPECT_TRUE(sawServiceAnswer);
    // Sinks are removed so that later tests do not write into this capture.
    LogFacility::shared().removeAllSinks();
}

// Downloads into a DownloadStagingFile: the target keeps its old content until commit. A size
// limit, an error answer or a timeout leaves the old content and no stray file.
TEST_F(RestTest, ADownloadStreamedToAFileReplacesItOnlyWhenWhole) {
    const std::string content(300000, 'c');
    const std::string id = fileWithTokens("Report.docx", content);
    const std::filesystem::path target = *ops.fileDocumentPathByName("Report.docx", id);
    // The target is seeded with "old" so that any early replacement would show.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "old";
    {
        // 0600 is the mode the staging file is created with. Leaving the scope without a commit
        // must not touch the target.
        DownloadStagingFile staged(target, 0600);
        EXPECT_EQ(edit.downloadFileForFileID(id, "Report.docx", "", staged), 0);
        EXPECT_EQ(contentOf(target), "old") << "nothing is put in place before the commit";
        // The staging file digests the bytes as they stream in, so its SHA-1 is known before the
        // commit.
        EXPECT_EQ(staged.sha1(), Encryption::calculateSHA1ofData(content));
        EXPECT_TRUE(staged.commit());
    }
    EXPECT_EQ(contentOf(target), content);

    // The file information gives the content's size, and a staging file
    // given it takes no more: a body announced longer, by a byte or by a
    // whole copy, fails with the size error and leaves the target alone.
    std::shared_ptr<const NUVFile> file;
    ASSERT_EQ(edit.getFileInfoForFileID(id, &file), 0);
    EXPECT_EQ(file->size(), content.size());
    // Two bodies larger than the announced size: 300001 bytes, and 600000 bytes.
    for (const std::string& body : {content + "!", std::string(content.size() * 2, 'c')}) {
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "old";
        // The third argument caps the bytes the staging file accepts at the size given by the file
        // information.
        DownloadStagingFile staged(target, 0600, file->size());
        cloud->failNext({.status = 200, .body = body, .endpoint = "content"});
        // An oversized body gives result 7 and marks the staging file as having exceeded its size.
        EXPECT_EQ(edit.downloadFileForFileID(id, "Report.docx", "", staged), 7);
        EXPECT_TRUE(staged.exceededSize()) << (staged.failure() ? staged.failure()->description() : "no failure");
        EXPECT_EQ(contentOf(target), "old");
    }
    {
        // Exactly the size fits.
        DownloadStagingFile staged(target, 0600, content.size());
        // A body of exactly the limit, 300000 bytes, is accepted with no failure recorded.
        ASSERT_EQ(edit.downloadFileForFileID(id, "Report.docx", "", staged), 0);
        EXPECT_FALSE(staged.failure());
        EXPECT_EQ(staged.sha1(), Encryption::calculateSHA1ofData(content));
    }

    std::ofstream(target, std::ios::binary | std::ios::trunc) << "old";
    {
        DownloadStagingFile staged(target, 0600);
        cloud->failNext({.status = 404, .code = "trashed", .endpoint = "content"});
        // A trashed file gives 6 on the download path.
        EXPECT_EQ(edit.downloadFileForFileID(id, "Report.docx", "", staged), 6);
        // With the second timeout cut to 700 ms, the stalled content answer ends in result 7.
        api->setTimeouts(5s, 700ms);
        cloud->failNext({.endpoint = "content", .stall = true});
        EXPECT_EQ(edit.downloadFileForFileID(id, "Report.docx", "", staged), 7);
    }
    EXPECT_EQ(contentOf(target), "old");
    // The folder holds only the target, so each failed or abandoned staging file has been removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1)
        << "no partial download is left beside the working copy";
}

// Uploads new versions and maps each failure to its result code. The happy path sends the content
// with its digest.
TEST_F(RestTest, NewVersionsAndTheirResultCodes) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    const std::string v2 = "version two";
    std::shared_ptr<const NUVFile> file;
    ASSERT_EQ(edit.uploadNewVersionForFileID(id, v2, Encryption::calculateSHA1ofData(v2), "Report.docx", "0", &file), 0);
    EXPECT_EQ(file->sha1(), Encryption::calculateSHA1ofData(v2));
    EXPECT_EQ(cloud->content(id), v2);
    // The Content-MD5 header carries the value passed as the digest, which here is the SHA-1.
    EXPECT_EQ(cloud->requests().back().header("Content-MD5"), Encryption::calculateSHA1ofData(v2));

    // A digest that does not match the data gives 10 before any preflight.
    EXPECT_EQ(edit.uploadNewVersionForFileID(id, v2, "0000", "Report.docx", "0", nullptr), 10) << "the upload's digest";
    cloud->failNext({.status = 400, .code = "bad_digest", .endpoint = "preflight"});
    EXPECT_EQ(edit.uploadNewVersionForFileID(id, v2, "x", "Report.docx", "0", nullptr), 11) << "the preflight's 400";
    // A lock held by another user fails the preflight with 3. The file pointer from the earlier
    // success stays set.
    cloud->lockFile(id, cloud->addUser("Other", "other@nuv.example"));
    EXPECT_EQ(edit.uploadNewVersionForFileID(id, v2, "x", "Report.docx", "0", &file), 3);
    EXPECT_TRUE(file) << "a failed preflight leaves the out-parameter alone";
    cloud->unlockFile(id);
    // A storage limit of 1 makes the service refuse the version with 6. Setting 0 lifts the limit
    // for the steps that follow.
    cloud->setStorageLimit(1);
    EXPECT_EQ(edit.uploadNewVersionForFileID(id, v2, "x", "Report.docx", "0", nullptr), 6);
    cloud->setStorageLimit(0);
    // An insufficient_scope 401 on the upload itself gives 4.
    cloud->failNext({.status = 401, .wwwAuthenticate = "Bearer error=\"insufficient_scope\"", .endpoint = "upload"});
    EXPECT_EQ(edit.uploadNewVersionForFileID(id, v2, "x", "Report.docx", "0", nullptr), 4);
    // A trashed file makes the version upload return 9.
    cloud->trashFile(id);
    EXPECT_EQ(edit.uploadNewVersionForFileID(id, v2, "x", "Report.docx", "0", nullptr), 9);
}

// Uploads from a file on disk. The preflight announces the size of what is sent (25 bytes), not
// the size of the working copy (32 bytes).
TEST_F(RestTest, AnUploadFromAFileIsStreamedAndItsPreflightAnnouncesItsSize) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    // The working copy holds something else: the size announced is the sent content's.
    auto folder = ops.createDocumentFolderForFileId(id);
    std::ofstream(*folder / "Report.docx", std::ios::binary) << "a working copy of another length";
    const std::string saved = "the snapshot that is sent";
    const std::filesystem::path snapshot = root.path() / "snapshot";
    std::ofstream(snapshot, std::ios::binary) << saved;
    const std::string sha1 = Encryption::calculateSHA1ofData(saved);
    // The content is a file path plus its size, so the bytes are streamed from the snapshot.
    const UploadContent content = UploadContent::file(snapshot, saved.size());
    // Reads the "size" field of each preflight body, with 0 when it is missing.
    auto announced = [this] {
        std::vector<std::uint64_t> sizes;
        for (const auto& r : cloud->requests())
            if (r.endpoint == "preflight") sizes.push_back(nlohmann::json::parse(r.body).value("size", 0ull));
        return sizes;
    };

    std::shared_ptr<const NUVFile> file;
    ASSERT_EQ(edit.uploadNewVersionForFileID(id, content, sha1, "Report.docx", "0", &file), 0);
    EXPECT_EQ(cloud->content(id), saved);
    ASSERT_EQ(edit.uploadNewCopyForFileID(id, content, sha1, "Report.docx", "0", &file), 0);
    EXPECT_EQ(cloud->content(*file->resourceId()), saved);
    // Two preflights, one for the version and one for the copy, each announcing 25.
    EXPECT_EQ(announced(), (std::vector<std::uint64_t>{saved.size(), saved.size()}));
}

// Copy names count up from (1) until one is free. An upload conflict restarts the search one
// number higher.
TEST_F(RestTest, NewCopiesSearchAFreeNameAndStartAgainAfterAConflict) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    cloud->addFile("Report (1).docx", "taken");
    const std::string data = "conflicting save";
    const std::string sha1 = Encryption::calculateSHA1ofData(data);
    // The name is taken between preflight and upload once.
    cloud->failNext({.status = 409, .code = "item_name_in_use", .endpoint = "upload"});
    std::shared_ptr<const NUVFile> file;
    ASSERT_EQ(edit.uploadNewCopyForFileID(id, data, sha1, "Report.docx", "0", &file), 0);
    EXPECT_EQ(file->name(), "Report (2).docx");
    // (1) is taken; (2) passes the preflight but the upload gets a 409; the search restarts at
    // (2), which passes again and uploads.
    EXPECT_EQ(preflightNames(), (std::vector<std::string>{"Report (1).docx", "Report (2).docx", "Report (2).docx"}));
    EXPECT_EQ(cloud->findFile("0", "Report (2).docx")->versions.back().sha1, sha1);

    cloud->clearRequests();
    cloud->addFile("README", "r");
    ASSERT_EQ(edit.uploadNewCopyForFileID(id, data, sha1, "README", "0", &file), 0);
    // A name without an extension gets the counter and a trailing dot.
    EXPECT_EQ(preflightNames().front(), "README (1).");

    // Each row maps a preflight failure of a new copy to the result the copy path returns. Some
    // codes differ from the version path: a trashed file is 9 here and storage_limit_exceeded is
    // 3.
    struct Case {
        standin::Failure failure;
        std::int64_t result;
    } cases[] = {
        {{.status = 400, .code = "item_name_too_long"}, 5},
        {{.status = 400, .code = "bad_digest"}, 10},
        {{.status = 400}, 11},
        {{.status = 401, .wwwAuthenticate = "Bearer error=\"insufficient_scope\""}, 8},
        {{.status = 403, .code = "access_denied_insufficient_permissions"}, 4},
        {{.status = 403, .code = "storage_limit_exceeded"}, 3},
        {{.status = 403, .code = "file_size_limit_exceeded"}, 7},
        {{.status = 404, .code = "trashed"}, 9},
        {{.status = 409}, 11},
    };
    for (Case& c : cases) {
        c.failure.endpoint = "preflight";
        cloud->failNext(c.failure);
        EXPECT_EQ(edit.uploadNewCopyForFileID(id, data, sha1, "Report.docx", "0", nullptr), c.result)
            << c.failure.status << " " << c.failure.code;
    }
}

// Five threads copy one file at once. Each must succeed, and together they must fill the names (1)
// to (5) with none lost.
TEST_F(RestTest, ConcurrentCopiesOfOneFileEachGetAName) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 5; ++i) {
        // i is captured by value so that each thread uploads distinct data.
        threads.emplace_back([&, i] {
            const std::string data = "save " + std::to_string(i);
            std::shared_ptr<const NUVFile> file;
            if (edit.uploadNewCopyForFileID(id, data, Encryption::calculateSHA1ofData(data), "Report.docx", "0",
                                            &file) != 0) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    for (int n = 1; n <= 5; ++n) {
        EXPECT_TRUE(cloud->findFile("0", "Report (" + std::to_string(n) + ").docx")) << n;
    }
}

// A service that always says the name is taken, and once in a while lets a
// preflight pass only to refuse the upload for the same reason.
class NameAlwaysTakenApi final : public NUVApi {
public:
    // Records every name tried. Every seventh preflight passes with an upload URL; the others fail
    // with a 409 item_name_in_use.
    std::optional<NUVResponse> preflightNewCopyForFileID(const std::string&, std::uint64_t, const std::string& name,
                                                         const std::optional<std::string>&, ErrorOut error) override {
        names.push_back(name);
        if (names.size() % 7 == 0) {
            return NUVResponse(NUVPreflightCheck::initWithJsonDictionary({{"upload_url", "http://u"}}),
                               NUVHttpStatus::OK);
        }
        error->emplace(R"({"code":"item_name_in_use"})", NUVHttpStatus::Conflict);
        return std::nullopt;
    }
    // Counts each upload and refuses it with the same 409, so each preflight that passes leads to
    // a restart of the search.
    std::optional<NUVResponse> uploadNewCopyForFileID(const std::string&, const UploadContent&, const std::string&,
                                                      const std::string&, const std::optional<std::string>&,
                                                      const std::string&, ErrorOut error) override {
        ++uploads;
        error->emplace(R"({"code":"item_name_in_use"})", NUVHttpStatus::Conflict);
        return std::nullopt;
    }
    // The remaining overrides return empty answers. The bounded-search test does not call them.
    std::optional<NUVResponse> getFileInfoForFileID(const std::string&, ErrorOut) override { return {}; }
    std::optional<NUVResponse> getCurrentUserForFileID(const std::string&, ErrorOut) override { return {}; }
    std::optional<std::string> downloadFileForFileID(const std::string&, const std::string&, const std::string&,
                                                     ErrorOut) override {
        return {};
    }
    std::optional<NUVResponse> uploadNewVersionForFileID(const std::string&, const UploadContent&, const std::string&,
                                                         const std::string&, const std::optional<std::string>&,
                                                         const std::string&, ErrorOut) override {
        return {};
    }
    void waitNetworkConnectivityRestoredWithErrorTitle(const std::string&, const std::string&) override {}
    std::optional<NUVResponse> preflightNewVersionForFileID(const std::string&, std::uint64_t, const std::string&,
                                                            ErrorOut) override {
        return {};
    }
    std::optional<NUVResponse> getFileCollaborationsForFileID(const std::string&, ErrorOut) override { return {}; }
    std::optional<NUVResponse> getCollaborationOptInStatusForFileID(const std::string&, ErrorOut) override {
        return {};
    }

    // Names in the order the preflights received them.
    std::vector<std::string> names;
    int uploads = 0;
};

// With every name refused, the search gives up after 1000 preflights with result 11. 1000 / 7
// rounds down to 142 preflights that passed, so 142 uploads.
TEST_F(RestTest, ACopyNameSearchEndsAfterAThousandNames) {
    auto taken = std::make_shared<NameAlwaysTakenApi>();
    NUVEditApi bounded(taken, ops);
    EXPECT_EQ(bounded.uploadNewCopyForFileID("1", "x", "x", "Report.docx", "0", nullptr), 11);
    EXPECT_EQ(taken->names.size(), 1000u);
    EXPECT_EQ(taken->uploads, 142);
    // Each conflict of an upload starts the search again from one number higher.
    EXPECT_EQ(taken->names[6], "Report (7).docx");
    EXPECT_EQ(taken->names[7], "Report (2).docx");
}

// Checks two things: a transfer that waits for connectivity, and the retries made when no answer
// arrives.
TEST_F(RestTest, TransfersWaitForTheNetworkAndRetryWithoutAnAnswer) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    // Two probes get no answer in time: one notification, then the download.
    cloud->failNext({.endpoint = "check", .count = 2, .stall = true, .stallFor = 3s});
    std::optional<std::string> data;
    EXPECT_EQ(edit.downloadFileForFileID(id, "Report.docx", "", &data), 0);
    EXPECT_EQ(data, "v1");
    ASSERT_EQ(posted->posted().size(), 1u);
    EXPECT_EQ(posted->posted()[0].title, Messages::getNoConnectionErrorTitle());

    // Nothing listens where the calls go: three attempts, then status 500.
    plist::Dictionary dict = *config->appConfigDict();
    // Port 9 on the loopback address has nothing listening here, so every attempt fails to
    // connect.
    dict["contentBaseURL"] = plist::Value(std::string("http://127.0.0.1:9/2.0/"));
    config->setAppConfigDict(dict);
    std::optional<NUVError> error;
    // After its attempts the call returns an error with status 500 and no response attached.
    EXPECT_FALSE(api->getCurrentUserForFileID(id, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), NUVHttpStatus::InternalServerError);
    EXPECT_FALSE(error->response());
}

// After an upload gets no clean answer, the service is asked whether it holds the content. The
// upload is sent again only when it is clearly absent.
TEST_F(RestTest, AnUploadIsSentAgainOnlyWhenTheServiceIsSeenNotToHoldIt) {
    const std::string id = fileWithTokens("Report.docx", "v1");
    const std::string data = "the save";
    const std::string sha1 = Encryption::calculateSHA1ofData(data);
    // Counts the upload requests recorded since the last clearRequests.
    const auto uploads = [this] {
        const std::vector<standin::RecordedRequest> requests = cloud->requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const standin::RecordedRequest& r) { return r.endpoint == "upload"; });
    };
    // The service stores the body, then the connection is reset, twice: the
    // version it holds is adopted, nothing is sent again.
    cloud->failNext({.endpoint = "upload", .count = 2, .reset = true});
    std::shared_ptr<const NUVFile> file;
    ASSERT_EQ(edit.uploadNewVersionForFileID(id, data, sha1, "Report.docx", "0", &file), 0);
    EXPECT_EQ(file->sha1(), sha1);
    // The original plus one adopted version: the resets did not lead to repeated uploads.
    EXPECT_EQ(cloud->file(id)->versions.size(), 2u) << "one new version, not three equal ones";
    EXPECT_EQ(uploads(), 1);
    cloud->clearFailures();

    // A body the service did not store (no answer in time) is sent again.
    api->setTimeouts(60s, 500ms);
    cloud->clearRequests();
    const std::string next = "the next save";
    cloud->failNext({.endpoint = "upload", .delay = 3s});
    ASSERT_EQ(edit.uploadNewVersionForFileID(id, next, Encryption::calculateSHA1ofData(next), "Report.docx", "0",
                                             &file),
              0);
    EXPECT_EQ(cloud->file(id)->versions.size(), 3u);
    EXPECT_EQ(uploads(), 2);
    // The long timeout is restored so that the cases below do not time out.
    api->setTimeouts(60s, 600s);

    // When the service cannot be asked, or a new copy's id is not known,
    // nothing is sent again: the save stays unsent (result 12).
    const std::string last = "the last save";
    const std::string lastSha1 = Encryption::calculateSHA1ofData(last);
    struct Case {
        const char* what;
        bool copy;
        std::vector<standin::Failure> failures;
    } cases[] = {
        {"a version, the service not answering its information",
         false,
         {{.endpoint = "upload", .count = 2, .reset = true}, {.status = 500, .endpoint = "info", .count = 3}}},
        {"a new copy", true, {{.endpoint = "upload", .count = 2, .reset = true}}},
    };
    for (const Case& c : cases) {
        cloud->clearRequests();
        for (const standin::Failure& f : c.failures) cloud->failNext(f);
        const std::int64_t result =
            c.copy ? edit.uploadNewCopyForFileID(id, last, lastSha1, "Report.docx", "0", nullptr)
                   : edit.uploadNewVersionForFileID(id, last, lastSha1, "Report.docx", "0", nullptr);
        // Result 12 with a single upload: an uncertain save is not repeated.
        EXPECT_EQ(result, 12) << c.what;
        EXPECT_EQ(uploads(), 1) << c.what;
        cloud->clearFailures();
    }
    // Of the copy attempts, only one copy exists.
    EXPECT_TRUE(cloud->findFile("0", "Report (1).docx"));
    EXPECT_FALSE(cloud->findFile("0", "Report (2).docx")) << "one copy, not one for each attempt";

    // Other calls keep their attempts.
    cloud->clearRequests();
    // Two reset connections on the information call are retried, and the call still returns 0.
    cloud->failNext({.endpoint = "info", .count = 2, .reset = true});
    EXPECT_EQ(edit.getFileInfoForFileID(id, &file), 0);
}

// Checks two kinds of log line: the information URL builder writes to stderr, and a failed
// authorization header is logged by each preflight.
TEST_F(RestTest, TheFileInformationAddressAndAFailedAuthorizationWriteTheirLines) {
    ::testing::internal::CaptureStderr();
    // stderr is captured only around the URL builder, so the assertion sees that call's output
    // alone.
    const std::optional<Url> url = NUVV2Api::getInfoURLForFile(*config, "42");
    const std::string systemLog = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(url);
    // The address before its query goes to the system log.
    EXPECT_THAT(systemLog, ::testing::HasSubstr("Base URL: " + cloud->contentBaseURL() + "files/42\n"));

    auto sink = std::make_shared<CapturingSink>();
    LogFacility::shared().addSink(sink);
    // A file without tokens: no authorization header, so no preflight either.
    EXPECT_FALSE(api->preflightNewVersionForFileID("no-tokens", 1, "a.txt", nullptr));
    EXPECT_FALSE(api->preflightNewCopyForFileID("no-tokens", 1, "a.txt", std::nullopt, nullptr));
    LogFacility::shared().flush();
    EXPECT_TRUE(preflightNames().empty());
    const std::vector<std::string> lines = sink->texts();
    // The expected lines are matched exactly as logged, including their differing spellings and
    // trailing bracket.
    EXPECT_THAT(lines, ::testing::Contains("[NUVV2Api makePreflightNewVersionRequest] error adding authorisation header]"));
    EXPECT_THAT(lines, ::testing::Contains("[NUVV2Api makePreflightNewCopyRequest] error adding authorization header]"));
    LogFacility::shared().removeAllSinks();
}

}  // namespace
}  // namespace nuv::testing
