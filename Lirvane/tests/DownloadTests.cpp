#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <thread>

#include "Lirvane/Denylist.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVLaunchCommand.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/tests/WorkflowFixture.h"
#include "Lirvane/tests/WriterProcess.h"
#include "platform/FileIO.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/PermissionsObeyed.h"
#include "platform/linux/GioDefaultApplications.h"

namespace nuv::testing {
namespace {

using ::testing::ElementsAre;

class DownloadTest : public WorkflowTest {
protected:
    // Runs one download of `id` as a launch request would, with a fresh open
    // performance dictionary; answers the dictionary.
    nlohmann::json download(const std::string& id, const std::optional<EditingServices>& services = std::nullopt) {
        auto op = services ? std::make_shared<NUVRemoteFileOperations>(*services) : operations();
        auto performance = std::make_shared<nlohmann::json>(nlohmann::json{{"downloadTimestamp", "0"}});
        op->downloadFileAsyncForFileID(id, performance);
        op->dispatchGroup().wait();
        loop->runPending();
        return *performance;
    }
    std::size_t contentDownloads() {
        std::size_t n = 0;
        for (const auto& r : cloud->requests()) n += r.endpoint == "content" && r.method == "GET";
        return n;
    }
};

TEST_F(DownloadTest, AFirstOpenDownloadsRecordsOpensAndWatches) {
    const std::string id = cloud->addFile("Report.docx", "v1");
    Error error;
    ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    ops.createControlFolderForFileId(id);
    ops.saveControl(id, kNewFileNameControlFieldName, plist::Value("Report (1).docx"));
    ops.saveControl(id, kNewFileIdControlFieldName, plist::Value("999"));
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value("https://nuv.example/s/abc"));

    nlohmann::json performance = download(id);
    const auto path = *ops.fileDocumentPathByName("Report.docx", id);
    EXPECT_EQ(contentOf(path), "v1");
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("v1")));
    EXPECT_EQ(recordField(id, kFileNameControlFieldName), "Report.docx");
    EXPECT_EQ(recordField(id, kUserIdControlFieldName), cloud->defaultUserId());
    EXPECT_EQ(recordField(id, kOwnerIdControlFieldName), cloud->file(id)->ownerId);
    EXPECT_EQ(recordField(id, kIsAccessibleViaSharedLinkControlFieldName), "NO");
    EXPECT_FALSE(text(id, kNewFileNameControlFieldName)) << "a fresh open forgets an earlier copy";
    EXPECT_FALSE(text(id, kNewFileIdControlFieldName));
    EXPECT_THAT(opened, ElementsAre(path));
    EXPECT_TRUE(watchers.watcherForFileId(id));
    EXPECT_EQ(streams->streamCount(*ops.fileDocumentFolderPathByFileId(id)), 1u);
    EXPECT_EQ(streams->latencyOf(*ops.fileDocumentFolderPathByFileId(id)), std::chrono::milliseconds(1000));
    EXPECT_EQ(performance["result"], "Success");
    EXPECT_EQ(performance["shared_link"], "https://nuv.example/s/abc");
    EXPECT_TRUE(performance["downloadTimestamp"].is_number());
    EXPECT_TRUE(performance["launchAppTimestamp"].is_number());
    EXPECT_THAT(metricNames(), ElementsAre("OpenWith"));
    ASSERT_FALSE(posted->posted().empty());
    EXPECT_EQ(posted->posted().front().title, Messages::getOpeningFileNotificationTitle());
    EXPECT_TRUE(alertsShown().empty());
}

TEST_F(DownloadTest, TheFiveCasesOfTheDownloadDecision) {
    // 3: the working copy is current: reused, nothing transferred.
    const std::string id = downloaded("Report.docx", "v1");
    const std::size_t before = contentDownloads();
    ops.saveControl(id, kOwnerNameControlFieldName, plist::Value("stale"));
    nlohmann::json performance = download(id);
    EXPECT_EQ(contentDownloads(), before);
    EXPECT_EQ(performance["downloadTimestamp"], "0");
    EXPECT_EQ(performance["result"], "Success");
    EXPECT_NE(recordField(id, kOwnerNameControlFieldName), "stale") << "the record is written again";

    // 4: an unchanged older copy: the new version replaces it.
    cloud->addVersion(id, "v2");
    download(id);
    EXPECT_EQ(contentOf(workingCopy(id)), "v2");
    EXPECT_EQ(contentDownloads(), before + 1);

    // 5a: an edited older copy goes to the desktop first, then the download.
    save(id, "my edits");
    cloud->addVersion(id, "v3");
    download(id);
    EXPECT_EQ(contentOf(workingCopy(id)), "v3");
    EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx"));
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Report.docx"), "my edits");
    auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, Shown::Warning);
    EXPECT_EQ(shown[0].content.title, Messages::getConflictDetectedErrorTitle());

    // 5b: the desktop cannot take the copy: the edited copy opens unchanged.
    save(id, "more edits");
    cloud->addVersion(id, "v4");
    std::filesystem::remove_all(ops.desktopFolder());
    std::ofstream(ops.desktopFolder()) << "not a folder";
    opened.clear();
    performance = download(id);
    EXPECT_EQ(contentOf(workingCopy(id)), "more edits");
    EXPECT_THAT(opened, ElementsAre(workingCopy(id)));
    EXPECT_EQ(performance["result"], "Success");
    EXPECT_EQ(performance["downloadTimestamp"], "0");
    shown = alertsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].content.title, Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle());

    // 2: the name changed on the service: downloaded beside the old copy.
    const std::string other = downloaded("Plan.txt", "p1");
    ASSERT_TRUE(ops.readControl(other, kFileNameControlFieldName));
    ops.saveControl(other, kFileNameControlFieldName, plist::Value("Old plan.txt"));
    std::ofstream(*ops.fileDocumentPathByName("Old plan.txt", other)) << "old";
    download(other);
    EXPECT_EQ(recordField(other, kFileNameControlFieldName), "Plan.txt");
    EXPECT_TRUE(std::filesystem::exists(*ops.fileDocumentPathByName("Old plan.txt", other)));

    // 1: no working copy at all.
    std::filesystem::remove(workingCopy(other));
    download(other);
    EXPECT_EQ(contentOf(workingCopy(other)), "p1");
}

TEST_F(DownloadTest, AWorkingCopyThatCannotBeReadIsNeverTakenForItsRecordedContent) {
    // A 0-byte document, written since, that its user cannot read for now.
    const std::string id = downloaded("Empty.docx", "");
    save(id, "written since");
    std::filesystem::permissions(workingCopy(id), std::filesystem::perms::none);
    cloud->addVersion(id, "v2");
    {
        PermissionsObeyed obeyed;  // reading it fails with EACCES, as for its user
        download(id);
    }
    std::filesystem::permissions(workingCopy(id), std::filesystem::perms::owner_read);
    EXPECT_EQ(contentOf(workingCopy(id)), "written since") << "not replaced as if it held the recorded content";
}

TEST_F(DownloadTest, AWorkingCopyThatCannotBeWrittenIsNeitherRecordedNorOpened) {
    const std::string id = downloaded("Report.docx", "v1");
    const std::string recorded = recordField(id, kSHA1ControlFieldName);
    cloud->addVersion(id, "v2");
    // A working folder its user cannot write to makes the write fail.
    const auto folder = *ops.fileDocumentFolderPathByFileId(id);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    opened.clear();
    nlohmann::json performance;
    {
        PermissionsObeyed obeyed;
        performance = download(id);
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(contentOf(workingCopy(id)), "v1");
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), recorded) << "never recorded as the new version";
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(performance["result"], "Error");
    EXPECT_EQ(performance["resultDetails"],
              "[NUVRemoteFileOperations performFileDownloadForFileID] - Sha1 Validation Error: Download Failed");
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].content.title, Messages::getDownloadFileSha1ValidationErrorTitle());
}

TEST_F(DownloadTest, FailuresOfInformationAndContentEachShowOneAlert) {
    const std::string id = cloud->addFile("Setup.EXE", "x");
    Error error;
    ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    nlohmann::json performance = download(id);
    EXPECT_EQ(performance["result"], "Error");
    EXPECT_FALSE(std::filesystem::exists(*ops.fileDocumentFolderPathByFileId(id))) << "no folder for a refused file";

    const std::string doc = cloud->addFile("Report.docx", "v1");
    ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), doc, &error));
    cloud->failNext({.status = 404, .code = "trashed", .endpoint = "info"});
    performance = download(doc);
    EXPECT_EQ(performance["resultDetails"],
              "[NUVRemoteFileOperations downloadFileForFileID] There was an error getting file information.");
    cloud->failNext({.status = 403, .code = "access_denied_item_locked", .endpoint = "content"});
    performance = download(doc);
    EXPECT_EQ(performance["resultDetails"],
              "[NUVRemoteFileOperations performFileDownloadForFileID] Error downloading file " + doc + ".");
    EXPECT_TRUE(opened.empty());
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].content.title, Messages::getGenericFileDownloadErrorTitle());
    EXPECT_EQ(shown[1].content.title, Messages::getGenericFileDownloadErrorTitle()) << "trashed: generic texts";
    EXPECT_EQ(shown[2].content.message, Messages::getDownloadFileLockedErrorMessage("Report.docx"));
    EXPECT_THAT(metricNames(), ElementsAre("OpenWith", "OpenWith", "OpenWith"));
}

TEST_F(DownloadTest, EachRefusedContentDownloadShowsItsAlertAndLeavesNothingBehind) {
    using Title = std::string (*)();
    struct Row {
        const char* code;
        standin::Failure failure;
        Title title;
        std::function<std::string(const std::string& name)> message;
    };
    const Row rows[] = {
        {"1 not found", {.status = 404, .endpoint = "content"}, &Messages::getUnableToOpenErrorTitle,
         [](const std::string& n) { return Messages::getDownloadFileNotFoundErrorMessage(n); }},
        {"2 forbidden", {.status = 403, .code = "access_denied", .endpoint = "content"},
         &Messages::getUnableToOpenErrorTitle,
         [](const std::string& n) { return Messages::getDownloadFileForbiddenErrorMessage(n); }},
        // Refused again after the token was refreshed.
        {"3 unauthorized", {.status = 401, .endpoint = "content", .count = 2}, &Messages::getUnableToOpenErrorTitle,
         [](const std::string& n) { return Messages::getDownloadFileForbiddenErrorMessage(n); }},
        {"4 locked", {.status = 403, .code = "access_denied_item_locked", .endpoint = "content"},
         &Messages::getUnableToOpenErrorTitle,
         [](const std::string& n) { return Messages::getDownloadFileLockedErrorMessage(n); }},
        {"5 insufficient permissions",
         {.status = 403, .code = "access_denied_insufficient_permissions", .endpoint = "content"},
         &Messages::getUnableToOpenErrorTitle,
         [](const std::string&) { return Messages::getDownloadInsufficientPermissionsErrorMessage(); }},
        {"6 trashed", {.status = 404, .code = "trashed", .endpoint = "content"}, &Messages::getUnableToOpenErrorTitle,
         [](const std::string& n) { return Messages::getDownloadTrashedErrorMessage(n); }},
        {"7 any other", {.status = 500, .endpoint = "content"}, &Messages::getGenericFileDownloadErrorTitle,
         [](const std::string&) { return Messages::getGenericFileDownloadErrorMessage(); }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string name = "Refused" + std::to_string(n++) + ".docx";
        const std::string id = cloud->addFile(name, "v1");
        Error error;
        ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t metricsBefore = metrics->records().size();
        cloud->failNext(row.failure);

        const nlohmann::json performance = download(id);
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_EQ(shown.back().kind, Shown::Error);
        EXPECT_EQ(shown.back().content.title, row.title());
        EXPECT_EQ(shown.back().content.message, row.message(name));
        EXPECT_FALSE(std::filesystem::exists(*ops.fileDocumentPathByName(name, id)));
        EXPECT_FALSE(text(id, kSHA1ControlFieldName));
        EXPECT_FALSE(watchers.watcherForFileId(id));
        EXPECT_EQ(performance["result"], "Error");
        EXPECT_EQ(performance["resultDetails"],
                  "[NUVRemoteFileOperations performFileDownloadForFileID] Error downloading file " + id + ".");
        EXPECT_EQ(performance["downloadTimestamp"], "0");
        EXPECT_FALSE(performance.contains("launchAppTimestamp"));
        EXPECT_EQ(metrics->records().size(), metricsBefore + 1) << "one open metric";
        const auto rows = transferRows->changes();
        EXPECT_EQ(std::count(rows.begin(), rows.end(), "start " + id + " " + name),
                  std::count(rows.begin(), rows.end(), "stop " + id))
            << "the transfer row is removed";
        cloud->clearFailures();
    }
    EXPECT_TRUE(opened.empty());
}

// A dot-file's whole name after the dot is its extension: ".exe" is refused
// like "Setup.exe", and nothing is downloaded or opened.
TEST_F(DownloadTest, DenyListedDotFilesAreRefused) {
    for (const char* name : {".exe", ".EXE", ".app"}) {  // the deny list of this fixture: EXE and APP
        SCOPED_TRACE(name);
        const std::string id = cloud->addFile(name, "#!/bin/sh");
        Error error;
        ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
        EXPECT_EQ(download(id)["result"], "Error");
        EXPECT_FALSE(std::filesystem::exists(*ops.fileDocumentFolderPathByFileId(id)));
    }
    EXPECT_TRUE(opened.empty());
}

// The program's own check, on the shared MIME database: a file is judged by
// its extension and by every content type a pattern gives its whole name, so
// another extension of a refused type is refused before anything is
// downloaded, and ordinary documents still download and open.
TEST_F(DownloadTest, FilesOfRefusedTypesAreRefusedUnderAnyOfTheirExtensions) {
    Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
    EditingServices services = editing();
    services.isRefusedFileName = &Denylist::isRefusedFileName;
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"Plan.kdelnk", true}, {"tools.udeb", true},   {"app.flatpak", true},  {"app.xdgapp", true},
        {"start.jnlp", true},  {"run.py3", true},      {"Report.docx", false}, {"Budget.xlsx", false},
        {"Letter.odt", false}, {"Scan.pdf", false},    {"Table.csv", false},   {"Notes.txt", false},
        // Several patterns match these names: one refused type among them
        // refuses the name (a Perl module, or a Pagemaker document).
        {"Module.pm", true},   {"data.json", false},   {"Page.html", false},   {"Deck.key", false},
        // A pattern of the whole name: a shared library, not a manual page.
        {"libx.so.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = cloud->addFile(c.name, "content");
        Error error;
        ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
        const std::size_t contentBefore = contentDownloads();
        opened.clear();
        EXPECT_EQ(download(id, services)["result"], c.refused ? "Error" : "Success");
        EXPECT_EQ(contentDownloads() - contentBefore, c.refused ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(*ops.fileDocumentFolderPathByFileId(id)), !c.refused);
        EXPECT_EQ(opened.size(), c.refused ? 0u : 1u);
    }
}

// The program's own opener: a downloaded document that no application on
// this computer opens (a presentation here), whose name gives it no type, or
// that has no extension, brings up one alert naming where it was downloaded;
// its save watcher runs, so that a save from an application of the user's
// choice is uploaded.
TEST_F(DownloadTest, ADocumentThatNoApplicationOpensIsDownloadedAndTheUserIsTold) {
    Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
    EditingServices services = editing();
    services.launchFile = nullptr;
    std::size_t alertsBefore = 0;
    for (const char* name : {"Deck.key", "Deck.qqzz", "Notes"}) {
        SCOPED_TRACE(name);
        const std::string id = cloud->addFile(name, "content");
        Error error;
        ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
        EXPECT_EQ(download(id, services)["result"], "Success");
        const auto path = *ops.fileDocumentPathByName(name, id);
        EXPECT_EQ(contentOf(path), "content");
        EXPECT_TRUE(watchers.watcherForFileId(id));
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_EQ(shown.back().kind, Shown::Error);
        EXPECT_EQ(shown.back().content.title, Messages::getNoApplicationForFileErrorTitle());
        EXPECT_EQ(shown.back().content.message, Messages::getNoApplicationForFileErrorMessage(path.string()));
        alertsBefore = shown.size();
    }
}

TEST_F(DownloadTest, ContentThatDoesNotMatchTheServicesSha1IsDropped) {
    // As long as the content, so that only its SHA-1 tells it apart.
    const std::string tampered = "vX";
    const std::string sha1Failed =
        "[NUVRemoteFileOperations performFileDownloadForFileID] - Sha1 Validation Error: Download Failed";

    // A first open: nothing is written, recorded, opened or watched.
    const std::string fresh = cloud->addFile("Fresh.docx", "v1");
    Error error;
    ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), fresh, &error));
    cloud->failNext({.status = 200, .body = tampered, .endpoint = "content"});
    nlohmann::json performance = download(fresh);
    EXPECT_EQ(performance["result"], "Error");
    EXPECT_EQ(performance["resultDetails"], sha1Failed);
    EXPECT_EQ(performance["downloadTimestamp"], "0");
    EXPECT_FALSE(performance.contains("launchAppTimestamp"));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(*ops.fileDocumentFolderPathByFileId(fresh)))
        left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "nothing of the download is left in the working folder";
    EXPECT_FALSE(text(fresh, kSHA1ControlFieldName));
    EXPECT_FALSE(watchers.watcherForFileId(fresh));

    // A newer version over an unchanged older copy: the older copy stays as it
    // was, recorded as before, and the next download brings the new version.
    const std::string id = downloaded("Report.docx", "v1");
    const std::string recorded = recordField(id, kSHA1ControlFieldName);
    cloud->addVersion(id, "v2");
    opened.clear();
    cloud->failNext({.status = 200, .body = tampered, .endpoint = "content"});
    performance = download(id);
    EXPECT_EQ(performance["resultDetails"], sha1Failed);
    EXPECT_EQ(contentOf(workingCopy(id)), "v1");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(workingCopy(id).parent_path()), {}), 1)
        << "nothing but the older copy is left in the working folder";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), recorded);
    EXPECT_TRUE(opened.empty());

    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& alert : shown) {
        EXPECT_EQ(alert.kind, Shown::Error);
        EXPECT_EQ(alert.content.title, Messages::getDownloadFileSha1ValidationErrorTitle());
        EXPECT_EQ(alert.content.message, Messages::getDownloadFileSha1ValidationErrorMessage());
    }
    performance = download(id);
    EXPECT_EQ(performance["result"], "Success");
    EXPECT_EQ(contentOf(workingCopy(id)), "v2");
    EXPECT_EQ(alertsShown().size(), 2u);
}

// No download writes more than the file's information gives as its size: an
// answer that announces more, or that runs on (without a length, or
// compressed and longer once decoded), from the service or from a host it
// redirects to, ends with the size error as soon as it passes the size and
// leaves nothing behind. A compressed answer is judged by its decoded bytes,
// never by its announced (compressed) length; file information without a
// size bounds nothing and fails nothing.
TEST_F(DownloadTest, NoDownloadWritesMoreThanTheFileInformationsSize) {
    auto recording = std::make_shared<SinkRecordingHttpClient>(http);
    http = recording;
    const std::string sizeFailed =
        "[NUVRemoteFileOperations performFileDownloadForFileID] - Size Validation Error: Download Failed";
    using Reply = LoopbackHttpServer::Reply;
    const auto endless = [] {
        Reply reply;
        reply.announceLength = false;
        reply.patternLength = std::uint64_t{64} << 20;
        return reply;
    };
    const auto compressed = [](std::string body) {
        Reply reply;
        reply.gzip = true;
        reply.body = std::move(body);
        return reply;
    };
    const auto infoWithout = [this](const std::string& id, const char* key) {
        const auto file = *cloud->file(id);
        nlohmann::json info = {{"type", "file"},
                               {"id", id},
                               {"name", file.name},
                               {"size", file.versions.back().size},
                               {"sha1", file.versions.back().sha1},
                               {"parent", {{"type", "folder"}, {"id", file.parentId}}},
                               {"lock", nullptr},
                               {"file_version", {{"type", "file_version"}, {"id", file.versions.back().id}}},
                               {"owned_by", {{"type", "user"}, {"id", file.ownerId}, {"name", "Ann Lee"}}},
                               {"is_accessible_via_shared_link", false},
                               {"permissions", {{"can_download", true}, {"can_upload", true}}}};
        info.erase(key);
        cloud->failNext({.status = 200, .body = info.dump(), .endpoint = "info"});
    };
    struct Row {
        const char* name;
        std::optional<std::string> body;  // the service's own answer
        std::optional<Reply> elsewhere;   // the answer of the host the service redirects to
        bool noSize;                      // the file information gives no size
        bool succeeds;
    } rows[] = {
        {"the service announces more", std::string("v1 and a great deal more"), std::nullopt, false, false},
        {"endless, elsewhere", std::nullopt, endless(), false, false},
        {"announcing more, elsewhere", std::nullopt, Reply{200, {}, LoopbackHttpServer::pattern(1 << 20)}, false,
         false},
        {"compressed, longer once decoded", std::nullopt, compressed(std::string(1 << 20, 'x')), false, false},
        {"compressed, announced longer than the file", std::nullopt, compressed("v1"), false, true},
        {"no size", std::nullopt, std::nullopt, true, true},
    };
    LoopbackHttpServer elsewhere([](const auto&) { return Reply{404}; });
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = cloud->addFile("Report " + std::to_string(++n) + ".docx", "v1");
        Error error;
        ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
        if (row.noSize) infoWithout(id, "size");
        if (row.body) cloud->failNext({.status = 200, .body = *row.body, .endpoint = "content"});
        if (row.elsewhere) {
            elsewhere.setHandler([reply = *row.elsewhere](const auto&) { return reply; });
            cloud->failNext({.status = 302, .noBody = true, .location = elsewhere.url("/content"),
                             .endpoint = "content"});
        }
        const std::size_t alertsBefore = alertsShown().size();

        nlohmann::json performance = download(id);
        const auto folder = *ops.fileDocumentFolderPathByFileId(id);
        ASSERT_FALSE(recording->streamed().empty());
        EXPECT_LE(recording->streamed().back(), 2) << "no more than the file's two bytes were written";
        if (row.succeeds) {
            EXPECT_EQ(performance["result"], "Success") << performance.dump();
            EXPECT_EQ(contentOf(*ops.fileDocumentPathByName(cloud->file(id)->name, id)), "v1");
            EXPECT_EQ(alertsShown().size(), alertsBefore);
            continue;
        }
        EXPECT_EQ(performance["result"], "Error");
        EXPECT_EQ(performance["resultDetails"], sizeFailed);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0)
            << "nothing of the download is left in the working folder";
        EXPECT_FALSE(text(id, kSHA1ControlFieldName));
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_EQ(shown.back().content.title, Messages::getDownloadFileSha1ValidationErrorTitle());
        EXPECT_EQ(shown.back().content.message, Messages::getDownloadFileSha1ValidationErrorMessage());
    }
    EXPECT_TRUE(opened.size() == 2u) << "only the downloads that fit open";
}

// The HTTP client of the workflow with a small cap on the body bytes any
// transfer may hold in memory.
class MemoryCappedHttpClient final : public HttpClient {
public:
    MemoryCappedHttpClient(std::shared_ptr<HttpClient> inner, std::int64_t cap) : inner_(std::move(inner)), cap_(cap) {}
    HttpOutcome perform(const HttpRequest& request, HttpResponse& response, const HttpTransfer& transfer,
                        Error* error) override {
        HttpTransfer capped = transfer;
        capped.memoryLimit = cap_;
        return inner_->perform(request, response, capped, error);
    }

private:
    std::shared_ptr<HttpClient> inner_;
    std::int64_t cap_;
};

// The content goes to disk as it arrives: memory does not bound the file, and
// only a whole body replaces the working copy.
TEST_F(DownloadTest, ContentStreamsToTheWorkingFolderAndOnlyAWholeBodyReplacesTheWorkingCopy) {
    http = std::make_shared<MemoryCappedHttpClient>(http, 64 * 1024);
    const auto content = [](std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) * 2654435761u >> 24);
        return bytes;
    };
    const std::string v1 = content(3u << 20, 1), v2 = content((3u << 20) + 7, 2);
    const std::string id = cloud->addFile("Large.bin", v1);
    Error error;
    ASSERT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error));
    const auto folderEntries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(*ops.fileDocumentFolderPathByFileId(id)))
            names.push_back(e.path().filename().string());
        return names;
    };

    nlohmann::json performance = download(id);
    EXPECT_EQ(performance["result"], "Success") << performance.dump();
    const auto path = *ops.fileDocumentPathByName("Large.bin", id);
    EXPECT_TRUE(contentOf(path) == v1) << "the working copy holds the service's bytes";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(v1));
    EXPECT_THAT(folderEntries(), ElementsAre("Large.bin")) << "no staging file is left";
    // The user's alone, whatever the umask.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    EXPECT_THAT(opened, ElementsAre(path));

    // The service closes the connection halfway through the new version.
    cloud->addVersion(id, v2);
    cloud->failNext({.endpoint = "content", .stall = true, .stallFor = std::chrono::milliseconds(50)});
    performance = download(id);
    EXPECT_EQ(performance["result"], "Error");
    EXPECT_EQ(performance["resultDetails"],
              "[NUVRemoteFileOperations performFileDownloadForFileID] Error downloading file " + id + ".");
    EXPECT_TRUE(contentOf(path) == v1) << "the working copy is as it was";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(v1));
    EXPECT_THAT(folderEntries(), ElementsAre("Large.bin")) << "nothing of the cut-off body is left";
    EXPECT_EQ(opened.size(), 1u);
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].content.title, Messages::getGenericFileDownloadErrorTitle());

    EXPECT_EQ(download(id)["result"], "Success");
    EXPECT_TRUE(contentOf(path) == v2);
    EXPECT_THAT(folderEntries(), ElementsAre("Large.bin"));
}

class LaunchTest : public DownloadTest {
protected:
    struct Answer {
        std::vector<std::string> ok, errors;
    };
    // Hands the request over and returns as the intake does, at once.
    void start(NUVLaunchCommand& command, const nlohmann::json& request, Answer& answer) {
        NUVLaunchCommand::Replies replies{[&answer](const std::string& m) { answer.ok.push_back(m); },
                                          [&answer](const std::string& m) { answer.errors.push_back(m); }};
        command.executeLaunchApplicationCommand(request, "reply-1",
                                                std::make_shared<nlohmann::json>(nlohmann::json::object()), replies);
    }
    Answer run(NUVLaunchCommand& command, const nlohmann::json& request) {
        Answer answer;
        start(command, request, answer);
        // The opening asks for consent on the main thread, whose loop runs here.
        if (auto op = command.lastDownload()) {
            while (!op->dispatchGroup().waitFor(std::chrono::milliseconds(5))) loop->runPending();
        }
        loop->runPending();
        return answer;
    }
    NUVLaunchCommand command{editing(), &auth, editing().makeEditApi()};
};

TEST_F(LaunchTest, ALaunchRequestIsDecodedAnsweredAndTheFileOpened) {
    const std::string id = cloud->addFile("Report.docx", "v1");
    const Answer answer = run(command, {{"command_type", "launch_application"},
                                        {"file_id", id},
                                        {"auth_code", cloud->issueAuthorizationCode()},
                                        {"shared_access_code", "code-12345678"},
                                        {"timestamp", 1700000000123.7}});
    EXPECT_THAT(answer.ok, ElementsAre("Could decode launch_application."));
    EXPECT_TRUE(answer.errors.empty());
    EXPECT_EQ(recordField(id, kTokenScopeControlFieldName), "folder");
    EXPECT_EQ(recordField(id, kSharedAccessCodeControlFieldName), "code-12345678");
    EXPECT_FALSE(recordField(id, kAccessTokenControlFieldName).empty());
    EXPECT_EQ(contentOf(workingCopy(id)), "v1");
    EXPECT_EQ(opened.size(), 1u);
    const auto records = metrics->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().name, "OpenWith");
    EXPECT_EQ(records.back().params.at("result"), "Success");
    EXPECT_EQ(records.back().params.at("user_id"), cloud->defaultUserId());
}

TEST_F(LaunchTest, RefusalsAndConsent) {
    const std::string id = cloud->addFile("Report.docx", "v1");
    struct Case {
        nlohmann::json request;
        std::vector<std::string> errors;
    } cases[] = {
        {{{"command_type", "open"}}, {"Unrecognized command: open."}},
        {{{"command_type", "launch_application"}, {"file_id", id}, {"auth_code", 5}}, {"Could not found auth_code."}},
        {{{"command_type", "launch_application"}}, {"Could not found auth_code."}},
        {{{"command_type", "launch_application"}, {"file_id", ".."}, {"auth_code", "c"}}, {"Could not found file_id."}},
        {{{"command_type", "launch_application"}, {"file_id", "a/b"}, {"auth_code", "c"}}, {"Could not found file_id."}},
        {{{"command_type", "launch_application"}, {"file_id", id}, {"auth_code", ""}}, {}},
    };
    for (const Case& c : cases) {
        const Answer answer = run(command, c.request);
        EXPECT_EQ(answer.errors, c.errors) << c.request.dump();
        EXPECT_EQ(answer.ok.size(), c.errors.empty() ? 1u : 0u) << c.request.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(ops.nuvApplicationDirectory() / kControlFolderName / "a"));
    EXPECT_TRUE(opened.empty());

    // Consent denied after an earlier opening: nothing downloaded, and
    // nothing of the refused request is kept: the file's record and its
    // earlier tokens stay as they were, so later requests made with those
    // tokens carry the earlier shared link, and saves travel as before. The
    // current user is asked with the refused request's own tokens and link.
    const std::string earlierLink = "https://app.nuv.example/s/earlier";
    run(command, {{"command_type", "launch_application"},
                  {"file_id", id},
                  {"auth_code", cloud->issueAuthorizationCode()},
                  {"token_scope", "file"},
                  {"shared_link", earlierLink}});
    ASSERT_EQ(opened.size(), 1u);
    plist::Dictionary desktopAlert;
    desktopAlert["title"] = plist::Value(std::string("Saved to your desktop"));
    ops.saveControl(id, kDesktopSavesControlFieldName, plist::Value(desktopAlert));
    ops.saveControl(id, kDeletedControlFieldName, plist::Value(std::string("1")));
    const std::string recordBefore = contentOf(controlPath(id));
    const std::optional<std::string> tokensBefore = tokenRecord(id);
    ASSERT_TRUE(tokensBefore);
    const std::string neverOpened = cloud->addFile("Never.docx", "v1");
    alerts->answerConsentWith(ConsentChoice::Deny);
    for (const std::string& refused : {id, neverOpened}) {
        cloud->clearRequests();
        run(command, {{"command_type", "launch_application"},
                      {"file_id", refused},
                      {"auth_code", cloud->issueAuthorizationCode()},
                      {"shared_link", "https://app.nuv.example/s/refused"},
                      {"require_consent", "yes"},
                      {"origin", "https://app.nuv.example"}});
        std::vector<std::string> asked;
        for (const auto& r : cloud->requests())
            if (r.endpoint == "user") asked.push_back(r.header("NuvApi").value_or(""));
        EXPECT_THAT(asked, ElementsAre("shared_link=https://app.nuv.example/s/refused"));
    }
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(contentOf(controlPath(id)), recordBefore);
    EXPECT_EQ(tokenRecord(id), tokensBefore);
    HttpRequest later;
    ASSERT_TRUE(auth.addAuthorizationHeaderToRequest(later, id));
    EXPECT_EQ(later.headers.value("NuvApi"), "shared_link=" + earlierLink);
    EXPECT_FALSE(std::filesystem::exists(controlPath(neverOpened).parent_path())) << "no control folder was made";
    EXPECT_FALSE(tokenRecord(neverOpened));
    std::vector<std::string> events;
    for (const auto& r : metrics->records())
        if (r.name == "Open_with") events.push_back(r.params.at("event_type"));
    EXPECT_EQ(events.size(), 4u);

    struct Reading {
        nlohmann::json value;
        bool consent;
    } readings[] = {{true, true}, {0, false}, {2.5, true}, {"0", false}, {"true", true},
                    {"no", false}, {nullptr, true}, {nlohmann::json::array(), true}, {nlohmann::json::object(), true}};
    for (const Reading& r : readings) {
        EXPECT_EQ(NUVLaunchCommand::requireConsentFrom({{"require_consent", r.value}}), r.consent) << r.value.dump();
    }
    EXPECT_FALSE(NUVLaunchCommand::requireConsentFrom(nlohmann::json::object()));
}

TEST_F(LaunchTest, AGrantThatFailsShowsCantOpenAndDownloadsNothing) {
    struct Case {
        const char* situation;
        std::function<std::string()> code;
        bool granted = false;  // the tokens came, and the current user was asked with them
        bool recorded = false;  // an earlier opening left the file's record
    } cases[] = {
        {"a code the service does not know", [] { return std::string("not-a-code"); }},
        {"the token endpoint fails",
         [this] {
             cloud->failNext({.status = 500, .endpoint = "token"});
             return cloud->issueAuthorizationCode();
         }},
        {"the tokens cannot be kept",
         [this] {
             keychain->failOperation(MemoryKeychain::Operation::Add, -25308);
             return cloud->issueAuthorizationCode();
         },
         true},
        {"the tokens cannot be kept, after an earlier opening",
         [this] {
             keychain->failOperation(MemoryKeychain::Operation::Add, -25308);
             return cloud->issueAuthorizationCode();
         },
         true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const std::string id = cloud->addFile("Grant" + std::to_string(n++) + ".docx", "v1");
        std::optional<std::string> recordBefore;
        if (c.recorded) {
            ops.createControlFolderForFileId(id);
            ops.saveControl(id, kTokenScopeControlFieldName, plist::Value(std::string(kTokenScopeFolderValue)));
            ops.saveControl(id, kSharedLinkControlFieldName, plist::Value(std::string("https://app.nuv.example/s/1")));
            ops.saveControl(id, kDeletedControlFieldName, plist::Value(std::string("1")));
            recordBefore = contentOf(controlPath(id));
        }
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t metricsBefore = metrics->records().size();
        cloud->clearRequests();
        const Answer answer = run(command, {{"command_type", "launch_application"},
                                            {"file_id", id},
                                            {"auth_code", c.code()},
                                            {"token_scope", "file"},
                                            {"shared_access_code", "code-12345678"}});
        EXPECT_THAT(answer.ok, ElementsAre("Could decode launch_application.")) << "the page was answered first";
        EXPECT_TRUE(answer.errors.empty());
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_EQ(shown.back().kind, Shown::Error);
        EXPECT_EQ(shown.back().content.title, Messages::getCantOpenFileErrorTitle());
        EXPECT_EQ(shown.back().content.message, Messages::getCantOpenFileErrorMessage());
        for (const auto& r : cloud->requests()) {
            EXPECT_TRUE(r.endpoint == "token" || (c.granted && r.endpoint == "user")) << r.target;
        }
        if (recordBefore) {
            EXPECT_EQ(contentOf(controlPath(id)), *recordBefore) << "the record is as it was";
        } else {
            EXPECT_FALSE(std::filesystem::exists(controlPath(id).parent_path())) << "no control folder was made";
        }
        EXPECT_FALSE(tokenRecord(id));
        EXPECT_FALSE(std::filesystem::exists(*ops.fileDocumentFolderPathByFileId(id)));
        // The OS_Locale record of a granted row is made on a thread of its own.
        const auto records = metrics->records();
        std::vector<std::string> details;
        for (std::size_t i = metricsBefore; i < records.size(); ++i)
            if (records[i].name == "OpenWith") details.push_back(records[i].params.at("result_details"));
        ASSERT_EQ(details.size(), 1u);
        EXPECT_EQ(details[0].rfind("[DistributedNotifications launchApplicationForFileID] - Error retrieving access "
                                   "token, aborting download: ",
                                   0),
                  0u)
            << details[0];
        cloud->clearFailures();
        keychain->clearFailures();
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(LaunchTest, AnApprovedConsentGoesOnToTheDownload) {
    alerts->answerConsentWith(ConsentChoice::Approve);
    struct Case {
        std::optional<std::string> origin;
        std::string title, message;
        bool userUnknown;  // the current-user call fails: the request goes on without a user id
    } cases[] = {
        {"https://app.nuv.example:8443",
         Messages::getRequireConsentAlertWithOriginTitle("https://app.nuv.example:8443"),
         Messages::getRequireConsentAlertInfoWithOriginMessage("https://app.nuv.example:8443"), false},
        {std::nullopt, Messages::getRequireConsentAlertWithoutOriginTitle(),
         Messages::getRequireConsentAlertInfoWithoutOriginMessage(), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin.value_or("no origin"));
        const std::string name = "Consent" + std::to_string(n++) + ".docx";
        const std::string id = cloud->addFile(name, "v1");
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t metricsBefore = metrics->records().size();
        opened.clear();
        nlohmann::json request = {{"command_type", "launch_application"},
                                  {"file_id", id},
                                  {"auth_code", cloud->issueAuthorizationCode()},
                                  {"require_consent", true},
                                  {"domains", nlohmann::json::array({"nuv.example"})},
                                  {"browser_type", "Browser/1.0"}};
        if (c.origin) request["origin"] = *c.origin;
        if (c.userUnknown) cloud->failNext({.status = 500, .endpoint = "user"});
        const Answer answer = run(command, request);
        EXPECT_THAT(answer.ok, ElementsAre("Could decode launch_application."));

        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1) << "the prompt, and nothing else";
        EXPECT_EQ(shown.back().kind, Shown::Consent);
        EXPECT_EQ(shown.back().content.title, c.title);
        EXPECT_EQ(shown.back().content.message, c.message);
        EXPECT_EQ(contentOf(*ops.fileDocumentPathByName(name, id)), "v1");
        EXPECT_THAT(opened, ElementsAre(*ops.fileDocumentPathByName(name, id)));
        EXPECT_TRUE(watchers.watcherForFileId(id));

        const auto records = metrics->records();
        std::vector<std::string> consent;
        for (std::size_t i = metricsBefore; i < records.size(); ++i) {
            if (records[i].name != "Open_with") continue;
            consent.push_back(records[i].params.at("event_type"));
            EXPECT_EQ(records[i].params.count("origin_domain"), c.origin ? 1u : 0u);
            if (c.origin) {
                EXPECT_EQ(records[i].params.at("origin_domain"), *c.origin);
            }
            EXPECT_EQ(records[i].params.at("file_id"), id);
            EXPECT_EQ(records[i].params.at("user_id"), c.userUnknown ? "" : cloud->defaultUserId());
            EXPECT_EQ(records[i].params.at("user_agent"), "Browser/1.0");
            EXPECT_EQ(nlohmann::json::parse(records[i].params.at("whitelisted_domains")),
                      nlohmann::json::array({"nuv.example"}));
        }
        EXPECT_THAT(consent, ElementsAre("OpenWithAllowedDomain", "OpenWithApproved"));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().name, "OpenWith");
        EXPECT_EQ(records.back().params.at("result"), "Success");
    }
}

}  // namespace
}  // namespace nuv::testing

namespace nuv::testing {
namespace {

// The document is open and a newer version is on its way when the user
// saves: the save is sent first, under the file's lock, and only then may the
// download replace the working copy.
TEST_F(DownloadTest, ASaveMadeDuringTheDownloadIsSentBeforeTheDownloadReplacesIt) {
    const std::string saved = "the save made during the download";
    struct Row {
        const char* what;
        std::string name;
        std::string scope;
        bool collaborator;  // a collaborator's newer version; else the working copy went away
        std::string workingCopy;
        std::string copyOnService;  // the new copy that holds the save
        bool onDesktop;
        std::optional<std::string> alertTitle;
        // The desktop cannot take a copy: the save stays in the working copy
        // (its record as it was), the download is dropped, and each attempt
        // (the download's, then the watcher's) ends with the generic alert.
        bool desktopRefuses = false;
    } rows[] = {
        {"a newer version, folder scope: the save goes to a conflict copy", "Report.docx", "folder", true, "v2",
         "Report (1).docx", false, Messages::getConflictDetectedErrorTitle()},
        {"a newer version, file scope: the save goes to the desktop", "Notes.docx", "file", true, "v2", "", true,
         Messages::getUnableToUploadFileErrorTitle()},
        {"the same version: the save becomes the newest version and stays open", "Plan.docx", "folder", false,
         saved, "", false, std::nullopt},
        {"a newer version, file scope, no desktop: the save stays in the working copy", "Budget.docx", "file", true,
         saved, "", false, Messages::getGenericFileUploadErrorTitle(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = downloaded(row.name, "v1", row.scope);
        if (row.collaborator) {
            cloud->addVersion(id, "v2");
        } else {
            std::filesystem::remove(workingCopy(id));
        }
        if (row.desktopRefuses) {
            std::filesystem::remove_all(ops.desktopFolder());
            std::ofstream(ops.desktopFolder()) << "not a folder";
        }
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t before = contentDownloads();
        cloud->setDownloadDuration(std::chrono::seconds(3));
        std::thread opening([&] { operations()->downloadFileForFileID(id); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (contentDownloads() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        save(id, saved);
        // The save watcher sees the save; its upload waits for the download.
        streams->deliver(*ops.fileDocumentFolderPathByFileId(id));
        opening.join();
        DirectoryWatcher::waitForEventThreads();
        cloud->setDownloadDuration(std::chrono::milliseconds(0));
        // v1 and the collaborator's version, or v1 and the save: nothing twice.
        EXPECT_EQ(cloud->file(id)->versions.size(), 2u);

        EXPECT_EQ(contentOf(workingCopy(id)), row.workingCopy);
        EXPECT_EQ(recordField(id, kSHA1ControlFieldName),
                  Encryption::calculateSHA1ofData(row.desktopRefuses ? std::string("v1") : row.workingCopy));
        EXPECT_EQ(opened.back(), workingCopy(id));
        if (!row.copyOnService.empty()) {
            const auto copy = cloud->findFile("0", row.copyOnService);
            ASSERT_TRUE(copy);
            EXPECT_EQ(cloud->content(copy->id), saved);
            EXPECT_EQ(copy->versions.size(), 1u);
        }
        EXPECT_FALSE(text(id, kNewFileIdControlFieldName)) << "later saves go to the file opened";
        EXPECT_FALSE(text(id, kDesktopSavesControlFieldName)) << "later saves go to the file opened";
        if (row.onDesktop) {
            EXPECT_EQ(contentOf(ops.desktopFolder() / row.name), saved);
        }
        if (!row.collaborator) {
            EXPECT_EQ(currentContent(id), saved);
        }
        const auto shown = alertsShown();
        if (row.alertTitle) {
            ASSERT_EQ(shown.size(), alertsBefore + (row.desktopRefuses ? 2 : 1));
            EXPECT_EQ(shown[alertsBefore].content.title, *row.alertTitle);
            EXPECT_EQ(shown.back().content.title, *row.alertTitle);
        } else {
            EXPECT_EQ(shown.size(), alertsBefore);
        }
    }
}

// An editor's save can land in the moment between the last look at the
// working copy and the download taking its place: the download swaps itself
// in only while the working copy is what the look saw, so the save stays and
// goes the way of every save (here a conflict copy: the download is newer).
TEST_F(DownloadTest, ASaveThatLandsWhileTheDownloadTakesItsPlaceIsNeverOverwritten) {
    const std::string late = "the save made as the download took its place";
    struct Row {
        const char* what;
        std::string name, copy;
        std::function<void(const std::filesystem::path&)> save;
    } rows[] = {
        {"a save by rename", "Report.docx", "Report (1).docx",
         [&](const std::filesystem::path& p) {
             std::ofstream(p.string() + ".sb-save", std::ios::binary) << late;
             std::filesystem::rename(p.string() + ".sb-save", p);
         }},
        {"a save written in place", "Notes.docx", "Notes (1).docx",
         [&](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << late; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = downloaded(row.name, "v1");
        cloud->addVersion(id, "v2");
        int looks = 0;
        EditingServices s = editing();
        s.beforeWorkingCopyReplaced = [&](const std::filesystem::path& p) {
            if (looks++ == 0) row.save(p);
        };
        std::make_shared<NUVRemoteFileOperations>(s)->downloadFileForFileID(id);
        EXPECT_EQ(looks, 2) << "the save was sent, then the working copy looked at again";
        EXPECT_EQ(contentOf(workingCopy(id)), "v2");
        EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("v2")));
        const auto copy = cloud->findFile("0", row.copy);
        ASSERT_TRUE(copy) << "the save is on the service";
        EXPECT_EQ(cloud->content(copy->id), late);
        std::vector<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(*ops.fileDocumentFolderPathByFileId(id)))
            entries.push_back(e.path().filename().string());
        EXPECT_THAT(entries, ElementsAre(row.name)) << "no staging file or old copy is left";
    }
}

// Opening a file again while an editor writes a save in place: nothing of the
// working copy is hashed or copied until the save rests; one that is still
// being written at the deadline opens as it is, and the user is told.
TEST_F(DownloadTest, AReopeningWaitsForASaveBeingWrittenInPlace) {
    using namespace std::chrono_literals;
    struct Row {
        const char* what;
        std::string name;
        SaveQuietRule rule;
        bool endless;  // the editor never pauses
    } rows[] = {
        {"parts with short pauses", "Report.docx", {400ms, 20s, 20s, 30s}, false},
        {"written without a pause past the deadline", "Plan.docx", {300ms, 600ms, 600ms, 1500ms}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = downloaded(row.name, "v1");
        cloud->addVersion(id, "v2");
        const std::filesystem::path path = workingCopy(id);
        std::atomic<bool> stop{false};
        std::string whole;
        std::latch started(1);
        std::thread editor([&] {
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            for (int part = 0; !stop && (row.endless || part < 6); ++part) {
                const std::string text(row.endless ? 16 : 4096, static_cast<char>('a' + part % 26));
                ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
                whole += text;
                if (part == 0) started.count_down();
                std::this_thread::sleep_for(row.endless ? 30ms : 150ms);
            }
        });
        started.wait();
        EditingServices s = editing();
        s.saveQuiet = row.rule;
        const std::size_t alertsBefore = alertsShown().size();
        opened.clear();
        std::make_shared<NUVRemoteFileOperations>(s)->downloadFileForFileID(id);
        stop = true;
        editor.join();
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_THAT(opened, ElementsAre(path));
        if (row.endless) {
            EXPECT_EQ(shown.back().content.title, Messages::getDocumentStillBeingWrittenTitle());
            EXPECT_TRUE(desktopFiles().empty()) << "nothing half written is copied";
            EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("v1")));
        } else {
            EXPECT_EQ(shown.back().content.title, Messages::getConflictDetectedErrorTitle());
            EXPECT_EQ(contentOf(ops.desktopFolder() / row.name), whole) << "the whole save, never a part";
            EXPECT_EQ(contentOf(path), "v2");
            std::filesystem::remove(ops.desktopFolder() / row.name);
        }
    }
}

// An opening writes nothing for its file (record fields, tokens) until it
// holds the file's lock, which an upload or a removal of the entry may hold
// now; the "Opening" notice comes before that wait, not after it.
TEST_F(LaunchTest, AnOpeningWritesNothingForItsFileUntilItHoldsTheFilesLock) {
    const std::string id = cloud->addFile("Report.docx", "v1");
    ops.createControlFolderForFileId(id);
    ops.saveControl(id, kDeletedControlFieldName, plist::Value(std::string("1")));
    const std::shared_ptr<FileLock> lock = fileManager.addFileID(id);
    std::unique_lock held(*lock);
    Answer answer;
    start(command,
          {{"command_type", "launch_application"},
           {"file_id", id},
           {"auth_code", cloud->issueAuthorizationCode()},
           {"token_scope", "file"}},
          answer);
    EXPECT_THAT(answer.ok, ElementsAre("Could decode launch_application.")) << "answered at once";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (posted->posted().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(posted->posted().empty());
    EXPECT_EQ(posted->posted().front().title, Messages::getOpeningFileNotificationTitle());
    // The code is redeemed just before the wait for the lock: once it is,
    // anything written early would be written by now.
    const auto redeemed = [&] {
        for (const auto& r : cloud->requests())
            if (r.endpoint == "token") return true;
        return false;
    };
    while (!redeemed() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(redeemed());
    EXPECT_EQ(recordField(id, kDeletedControlFieldName), "1") << "written before the lock was free";
    EXPECT_FALSE(text(id, kTokenScopeControlFieldName));
    EXPECT_FALSE(text(id, kAccessTokenControlFieldName));

    held.unlock();
    command.lastDownload()->dispatchGroup().wait();
    EXPECT_FALSE(text(id, kDeletedControlFieldName));
    EXPECT_EQ(recordField(id, kTokenScopeControlFieldName), "file");
    EXPECT_EQ(contentOf(workingCopy(id)), "v1");
    EXPECT_THAT(opened, ElementsAre(workingCopy(id)));
}

// The one-time code of an opening is redeemed as the request arrives, not
// once the file's lock is free: an opening that waits for the lock longer
// than its code lives still opens. What the grant gave is kept only once the
// lock is held; until then neither the keychain nor the record is written.
TEST_F(LaunchTest, AnOpeningThatWaitsForTheLockLongerThanItsCodeLivesStillOpens) {
    using namespace std::chrono_literals;
    const std::string id = cloud->addFile("Report.docx", "v1");
    ops.createControlFolderForFileId(id);
    ops.saveControl(id, kDeletedControlFieldName, plist::Value(std::string("1")));
    const auto keychainWrites = [&] {
        using Op = MemoryKeychain::Operation;
        return keychain->callCount(Op::Add) + keychain->callCount(Op::Update) + keychain->callCount(Op::Delete);
    };
    const std::string recordBefore = contentOf(controlPath(id));
    const int writesBefore = keychainWrites();
    const auto codeLifetime = 300ms;
    cloud->setAuthorizationCodeLifetime(codeLifetime);
    const std::string code = cloud->issueAuthorizationCode();
    const auto codeExpired = std::chrono::steady_clock::now() + codeLifetime;

    const std::shared_ptr<FileLock> lock = fileManager.addFileID(id);
    std::unique_lock held(*lock);
    Answer answer;
    start(command,
          {{"command_type", "launch_application"},
           {"file_id", id},
           {"auth_code", code},
           {"token_scope", "file"},
           {"shared_access_code", "code-12345678"}},
          answer);
    EXPECT_THAT(answer.ok, ElementsAre("Could decode launch_application.")) << "answered at once";
    // The opening now waits for the lock; it is held past the code's life.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while ((posted->posted().empty() || std::chrono::steady_clock::now() <= codeExpired) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(posted->posted().empty());
    EXPECT_EQ(posted->posted().front().title, Messages::getOpeningFileNotificationTitle());
    std::size_t grants = 0;
    for (const auto& r : cloud->requests()) grants += r.endpoint == "token";
    EXPECT_EQ(grants, 1u) << "the code is redeemed before the wait";
    EXPECT_EQ(contentOf(controlPath(id)), recordBefore) << "the record was written before the lock was free";
    EXPECT_EQ(keychainWrites(), writesBefore) << "the keychain was written before the lock was free";

    held.unlock();
    while (!command.lastDownload()->dispatchGroup().waitFor(5ms)) loop->runPending();
    loop->runPending();
    EXPECT_TRUE(alertsShown().empty());
    EXPECT_FALSE(recordField(id, kAccessTokenControlFieldName).empty());
    EXPECT_EQ(recordField(id, kSharedAccessCodeControlFieldName), "code-12345678");
    EXPECT_EQ(recordField(id, kTokenScopeControlFieldName), "file");
    EXPECT_FALSE(text(id, kDeletedControlFieldName));
    EXPECT_EQ(contentOf(workingCopy(id)), "v1");
    EXPECT_THAT(opened, ElementsAre(workingCopy(id)));
}

// A folder (or a link) put where the working copy was holds no version of
// the document but may hold the user's work: a re-opening moves it to the
// desktop once, with the conflict alert, and opens the downloaded file.
TEST_F(DownloadTest, AWorkingCopyReplacedByAFolderGoesToTheDesktopOnceAndTheDownloadOpens) {
    const std::string id = downloaded("Report.docx", "v1");
    const auto path = workingCopy(id);
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "Drafts");
    std::ofstream(path / "Drafts" / "notes.txt") << "the user's notes";
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening == 0 ? "the first re-opening" : "the next one");
        const std::size_t alertsBefore = alertsShown().size();
        opened.clear();
        EXPECT_EQ(download(id)["result"], "Success");
        EXPECT_EQ(contentOf(path), "v1");
        EXPECT_THAT(opened, ElementsAre(path));
        EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx")) << "on the desktop once, never again";
        EXPECT_EQ(contentOf(ops.desktopFolder() / "Report.docx" / "Drafts" / "notes.txt"), "the user's notes");
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + (opening == 0 ? 1 : 0));
        if (opening == 0) {
            EXPECT_EQ(shown.back().content.title, Messages::getConflictDetectedErrorTitle());
        }
    }
}

// A process killed while its download took the working copy's place left a
// save under the staging file's hidden name: the next opening finds it before
// it looks at the working copy, and the save reaches the service as a
// conflict copy, with its alert, instead of staying unseen.
TEST_F(DownloadTest, ASaveLeftUnderAHiddenNameReachesTheServiceBeforeTheReopening) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "v2");
    const auto path = workingCopy(id);
    std::ofstream(path.parent_path() / ".Report.docx.tmp-0123456789ab", std::ios::binary) << "a hidden save";
    const std::size_t alertsBefore = alertsShown().size();

    EXPECT_EQ(download(id)["result"], "Success");
    EXPECT_EQ(contentOf(path), "v2");
    const auto copy = cloud->findFile("0", "Report (1).docx");
    ASSERT_TRUE(copy) << "the hidden save is on the service";
    EXPECT_EQ(cloud->content(copy->id), "a hidden save");
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), alertsBefore + 1);
    EXPECT_EQ(shown.back().content.title, Messages::getConflictDetectedErrorTitle());
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        entries.push_back(e.path().filename().string());
    EXPECT_THAT(entries, ElementsAre("Report.docx"));
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("v2")));
    EXPECT_FALSE(text(id, kStagedSha1ControlFieldName)) << "the note goes with the download";
    EXPECT_FALSE(text(id, kNewFileIdControlFieldName)) << "later saves go to the file opened";
}

// A process killed just after its download took the working copy's place
// left the download there and the earlier working copy under the hidden
// name: the next opening knows the download by the staged SHA-1 before it
// judges the working copy, so it is neither taken for an edit nor copied to
// the desktop, and the hidden copy of content the service has goes.
TEST_F(DownloadTest, ADownloadThatAKilledProcessPutInPlaceIsKnownBeforeTheReopeningJudgesIt) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "v2");
    const auto path = leaveDownloadInPlaceAsAKilledProcessWould(id, "v2");
    const std::size_t alertsBefore = alertsShown().size();

    EXPECT_EQ(download(id)["result"], "Success");
    EXPECT_EQ(contentOf(path), "v2");
    EXPECT_TRUE(desktopFiles().empty()) << "the download is no edit";
    EXPECT_EQ(alertsShown().size(), alertsBefore);
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("v2")));
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        entries.push_back(e.path().filename().string());
    EXPECT_THAT(entries, ElementsAre("Report.docx"));
}

// The service renamed the document, and a file already has its new name in
// the working folder (an unsent "Save As", or what an editor wrote there):
// it is hashed, never replaced unread. The recorded content or the
// download's own is replaced; anything else goes to the desktop once, with
// the conflict alert, before the download takes its place; when the desktop
// cannot take it, the user is told and it stays. A file there with another
// link elsewhere is copied, and only its link here goes: the file elsewhere
// keeps its mode and content.
TEST_F(DownloadTest, AFileAtTheNameTheServiceNowGivesTheDocumentIsNeverReplacedUnread) {
    struct Row {
        const char* what;
        std::string atNewName;
        bool desktopRefuses;
        std::string workingCopy;  // the content at the new name afterwards
        bool onDesktop;
        std::optional<std::string> alertTitle;
        bool linkedElsewhere = false;  // a link to a private file outside the working folders
        bool heldOpen = false;         // a program holds it open for writing
        bool copiedBefore = false;     // an attempt that could not remove the link left its copy on the desktop
    } rows[] = {
        {"an unsent Save As", "my save as", false, "p2", true, Messages::getConflictDetectedErrorTitle()},
        {"the recorded content", "p1", false, "p2", false, std::nullopt},
        {"the download's own content", "p2", false, "p2", false, std::nullopt},
        {"an unsent Save As, no desktop", "my save as", true, "my save as", false,
         Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle()},
        {"a link to a private file elsewhere", "private", false, "p2", true, Messages::getConflictDetectedErrorTitle(),
         true},
        // Its link here cannot go: it is not copied, and the user is told it stays.
        {"a link elsewhere held open for writing", "private", false, "private", false,
         Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle(), true, true},
        {"a link elsewhere already copied to the desktop", "private", false, "p2", true,
         Messages::getConflictDetectedErrorTitle(), true, false, true},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(ops.desktopFolder());
        if (row.desktopRefuses) std::ofstream(ops.desktopFolder()) << "not a folder";
        const std::string id = downloaded("Plan.txt", "p1");
        cloud->addVersion(id, "p2");
        ops.saveControl(id, kFileNameControlFieldName, plist::Value("Old plan.txt"));
        std::filesystem::rename(*ops.fileDocumentPathByName("Plan.txt", id),
                                *ops.fileDocumentPathByName("Old plan.txt", id));
        const auto atNewName = *ops.fileDocumentPathByName("Plan.txt", id);
        const auto elsewhere = root.path() / "Private.txt";
        if (row.linkedElsewhere) {
            std::filesystem::remove(elsewhere);  // a row before may have left its link in place
            std::ofstream(elsewhere, std::ios::binary) << row.atNewName;
            ::chmod(elsewhere.c_str(), 0600);
            std::filesystem::create_hard_link(elsewhere, atNewName);
        } else {
            std::ofstream(atNewName, std::ios::binary) << row.atNewName;
        }
        UniqueFd writer;
        if (row.heldOpen) writer.reset(::open(atNewName.c_str(), O_WRONLY | O_CLOEXEC));
        if (row.copiedBefore) {
            std::filesystem::create_directories(ops.desktopFolder());
            std::ofstream(ops.desktopFolder() / "Plan.txt", std::ios::binary) << row.atNewName;
        }
        const std::size_t alertsBefore = alertsShown().size();
        opened.clear();

        download(id);
        EXPECT_EQ(contentOf(atNewName), row.workingCopy);
        EXPECT_EQ(contentOf(*ops.fileDocumentPathByName("Old plan.txt", id)), "p1");
        if (row.onDesktop) {
            EXPECT_THAT(desktopFiles(), ElementsAre("Plan.txt"));
            EXPECT_EQ(contentOf(ops.desktopFolder() / "Plan.txt"), row.atNewName);
            EXPECT_EQ(std::filesystem::status(ops.desktopFolder() / "Plan.txt").permissions(),
                      static_cast<std::filesystem::perms>(0666 & ~mask));
        } else if (!row.desktopRefuses) {
            EXPECT_TRUE(desktopFiles().empty());
        }
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + (row.alertTitle ? 1 : 0));
        if (row.alertTitle) {
            EXPECT_EQ(shown.back().content.title, *row.alertTitle);
        }
        if (row.desktopRefuses || row.heldOpen) {
            EXPECT_TRUE(opened.empty()) << "what is there is neither replaced nor opened";
            if (row.desktopRefuses) std::filesystem::remove(ops.desktopFolder());
        } else {
            EXPECT_THAT(opened, ElementsAre(atNewName));
            EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("p2")));
        }
        if (row.linkedElsewhere) {
            EXPECT_EQ(std::filesystem::status(elsewhere).permissions(), static_cast<std::filesystem::perms>(0600));
            EXPECT_EQ(contentOf(elsewhere), row.atNewName);
            EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), row.heldOpen ? 2u : 1u);
        }
    }
}

// A folder or a link that takes the working copy's place while the download
// takes it is handled as at the decision: it goes to the desktop once, with
// the conflict alert, and the download opens; when the desktop cannot take
// it, the user is told, it stays, and the download does not take its place.
TEST_F(DownloadTest, SomethingNotAFileThatTakesThePlaceDuringTheCommitIsHandledAsAtTheDecision) {
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path&)> replace;
        bool desktopRefuses;
    } rows[] = {
        {"a folder",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directories(p / "Drafts");
             std::ofstream(p / "Drafts" / "notes.txt") << "the user's notes";
         },
         false},
        {"a link",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink(p.parent_path().parent_path() / "elsewhere.txt", p);
         },
         false},
        {"a folder, no desktop",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directories(p / "Drafts");
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(ops.desktopFolder());
        if (row.desktopRefuses) std::ofstream(ops.desktopFolder()) << "not a folder";
        const std::string id = downloaded("Report.docx", "v1");
        cloud->addVersion(id, "v2");
        const auto path = workingCopy(id);
        int looks = 0;
        EditingServices s = editing();
        s.beforeWorkingCopyReplaced = [&](const std::filesystem::path& p) {
            if (looks++ == 0) row.replace(p);
        };
        const std::size_t alertsBefore = alertsShown().size();
        opened.clear();

        const nlohmann::json performance = download(id, s);
        const auto shown = alertsShown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        if (row.desktopRefuses) {
            EXPECT_EQ(shown.back().content.title, Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle());
            EXPECT_TRUE(std::filesystem::is_directory(path / "Drafts")) << "it stays where it is";
            EXPECT_TRUE(opened.empty());
            std::filesystem::remove(ops.desktopFolder());
            continue;
        }
        EXPECT_EQ(shown.back().content.title, Messages::getConflictDetectedErrorTitle());
        EXPECT_EQ(performance["result"], "Success");
        EXPECT_EQ(contentOf(path), "v2");
        EXPECT_THAT(opened, ElementsAre(path));
        EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx")) << "on the desktop once";
        EXPECT_TRUE(std::filesystem::is_symlink(ops.desktopFolder() / "Report.docx") ||
                    std::filesystem::exists(ops.desktopFolder() / "Report.docx" / "Drafts" / "notes.txt"));
    }
}

// A working copy saved again at every attempt keeps its place: it opens as
// it is, and the user and the metrics are told it is still being written.
TEST_F(DownloadTest, ADownloadThatUsesUpItsAttemptsOpensTheWorkingCopyAsStillBeingWritten) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "v2");
    const auto path = workingCopy(id);
    int looks = 0;
    EditingServices s = editing();
    // A save by rename of the same content: a new file each time.
    s.beforeWorkingCopyReplaced = [&](const std::filesystem::path& p) {
        ++looks;
        std::ofstream(p.string() + ".sb-save", std::ios::binary) << "v1";
        std::filesystem::rename(p.string() + ".sb-save", p);
    };
    const std::size_t alertsBefore = alertsShown().size();
    opened.clear();
    const nlohmann::json performance = download(id, s);
    EXPECT_GE(looks, 8);
    EXPECT_EQ(contentOf(path), "v1");
    EXPECT_THAT(opened, ElementsAre(path));
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), alertsBefore + 1);
    EXPECT_EQ(shown.back().content.title, Messages::getDocumentStillBeingWrittenTitle());
    EXPECT_EQ(performance["downloadTimestamp"], "0");
    ASSERT_TRUE(performance.contains("resultDetails"));
    EXPECT_THAT(performance["resultDetails"].get<std::string>(), ::testing::HasSubstr("still being written"));
}



// A download that cannot take the working copy's place (here its folder
// turned read-only as it does) says so and names why and where, never a
// corrupted download; nothing is opened and the working copy stays.
TEST_F(DownloadTest, ADownloadThatCannotTakeThePlaceSaysWhyAndWhere) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "v2");
    const auto path = workingCopy(id);
    const auto folder = path.parent_path();
    EditingServices s = editing();
    s.beforeWorkingCopyReplaced = [&](const std::filesystem::path&) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    };
    const std::size_t alertsBefore = alertsShown().size();
    opened.clear();
    nlohmann::json performance;
    {
        PermissionsObeyed obeyed;  // the download's thread obeys the folder's mode, as its user would
        performance = download(id, s);
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(contentOf(path), "v1");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(performance["result"], "Error");
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), alertsBefore + 1);
    EXPECT_EQ(shown.back().kind, Shown::Error);
    EXPECT_EQ(shown.back().content.title, Messages::getDownloadFileNotPutInPlaceErrorTitle());
    EXPECT_THAT(shown.back().content.message, ::testing::HasSubstr(path.string()));
    EXPECT_THAT(performance["resultDetails"].get<std::string>(), ::testing::HasSubstr(path.string()));
}

// An editor that holds the working copy open for writing writes its next
// save into that file: a newer version never takes its place (the save would
// go into a file no longer there). The working copy opens as it is, the user
// is told to close the document there and open the file again, and the
// editor's save reaches the service. A program that only reads does not
// keep the newer version out.
TEST_F(DownloadTest, AWorkingCopyOpenForWritingInAProgramKeepsItsPlace) {
    struct Row {
        const char* what;
        int flags;
        bool noExchange;
        bool kept;
    } rows[] = {
        {"open for writing", O_RDWR, false, true},
        {"open for writing, on a file system without the exchange", O_RDWR, true, true},
        {"open for reading only", O_RDONLY, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = std::string("Report ") + std::to_string(&row - rows) + ".docx";
        const std::string id = downloaded(name, "v1");
        cloud->addVersion(id, "v2");
        const auto path = workingCopy(id);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ProgramHoldingFile editor(path, row.flags);
        AtomicFile::setExchangeUnavailableForTesting(row.noExchange);
        const std::size_t alertsBefore = alertsShown().size();
        opened.clear();
        const nlohmann::json performance = download(id);
        AtomicFile::setExchangeUnavailableForTesting(false);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_THAT(opened, ElementsAre(path));
        const auto shown = alertsShown();
        if (!row.kept) {
            EXPECT_TRUE(editor.close());
            EXPECT_EQ(contentOf(path), "v2");
            EXPECT_EQ(shown.size(), alertsBefore);
            continue;
        }
        EXPECT_EQ(now.st_ino, before.st_ino) << "the file the editor writes to is still the working copy";
        EXPECT_EQ(contentOf(path), "v1");
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_EQ(shown.back().kind, Shown::Warning);
        EXPECT_EQ(shown.back().content.title, Messages::getDocumentOpenForWritingTitle());
        EXPECT_EQ(shown.back().content.message, Messages::getDocumentOpenForWritingMessage(name));
        EXPECT_EQ(performance["result"], "Success");
        EXPECT_EQ(performance["downloadTimestamp"], "0");
        EXPECT_THAT(performance["resultDetails"].get<std::string>(), ::testing::HasSubstr("open for writing"));
        std::vector<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
            entries.push_back(e.path().filename().string());
        EXPECT_THAT(entries, ElementsAre(name)) << "no staging file or old copy is left";

        // The editor saves: the save is in the working copy, and goes to the
        // service as a conflict copy (the service's version is newer).
        ASSERT_TRUE(editor.close("the editor's save"));
        EXPECT_EQ(contentOf(path), "the editor's save");
        operations()->uploadFileForFileID(id);
        const auto copy = cloud->findFile("0", NUVLocalFileOperations::incrementFileName(name));
        ASSERT_TRUE(copy);
        EXPECT_EQ(cloud->content(copy->id), "the editor's save");
    }
}

}  // namespace
}  // namespace nuv::testing
