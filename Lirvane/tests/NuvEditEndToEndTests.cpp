// Nuv Edit end to end, without a display: the installed programs, the cloud
// stand-in, python3-dbusmock's notification server and a test editor. A
// page's request goes through the local communication server to Nuv Edit,
// the file reaches the editor, and the editor's save becomes a new version.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "Lirvane/tests/EndToEndSupport.h"

namespace nuv::endtoend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

constexpr const char* PartnerOrigin = "https://pages.partner.test";

struct NoticeIs {
    std::string title, body;
};

class NuvEditEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cloud_ = new standin::CloudStandin(standin::Options{.dataFolder = env("HOME") / "cloud",
                                                            .redirectUri = RedirectUri});
        installSuite(*cloud_);
        writeSuitePreferences("*.partner.test");
        registerTestEditor();
        notifications_ = new NotificationServer();
    }
    static void TearDownTestSuite() {
        endInstalledPrograms();
        delete notifications_;
        delete cloud_;
    }
    void SetUp() override { ASSERT_TRUE(notifications_->running()) << notifications_->errorOutput(); }
    void TearDown() override {
        nuvEdit_.reset();
        cloud_->releaseUploads();
        cloud_->setDownloadDuration(0ms);
        if (HasFailure())
            std::cerr << "--- Nuv Edit's log ---\n" << readText(nuvEditLog()) << "--- the editor's notes ---\n"
                      << readText(editorLog()) << "---\n";
    }

    // Starts the installed Nuv Edit and waits until it and the server it
    // launches are ready.
    ::testing::AssertionResult startNuvEdit() {
        nuvEdit_ = std::make_unique<NuvEditProcess>();
        return nuvEdit_->waitUntilServing();
    }

    // Posts the page's request for `fileId` and checks the answer: status
    // 200 for the page's origin, and Nuv Edit's reply as its body.
    static void openFromPage(const std::string& fileId, const std::string& origin = PageOrigin) {
        const auto answer = postFromPage(launchRequest(fileId, cloud_->issueAuthorizationCode()), origin);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->allowOrigin, origin);
        EXPECT_EQ(json::parse(answer->body, nullptr, false),
                  (json{{"response_type", "command"}, {"status", "200"}, {"message", OkReply}}))
            << answer->body;
    }

    static std::size_t versionCount(const std::string& fileId) {
        const auto file = cloud_->file(fileId);
        return file ? file->versions.size() : 0;
    }

    // The calls the stand-in got about one file, by kind ("info", "content", "upload").
    static std::vector<std::string> callsAbout(const std::string& fileId) {
        std::vector<std::string> kinds;
        for (const auto& request : cloud_->requests())
            if (request.target.find("/files/" + fileId) != std::string::npos) kinds.push_back(request.endpoint);
        return kinds;
    }

    // The notices whose body names `name`, as title and body.
    static std::vector<std::pair<std::string, std::string>> noticesAbout(const std::string& name) {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& notice : notifications_->notices()) {
            if (notice.body.find(name) == std::string::npos) continue;
            EXPECT_EQ(notice.application, "Nuv Edit");
            found.emplace_back(notice.title, notice.body);
        }
        return found;
    }

    // Ends Nuv Edit with SIGTERM while it works and checks how it ended:
    // within five seconds, status 0, its shutdown lines written and no crash
    // report left.
    void terminateWhileBusy() {
        ASSERT_TRUE(nuvEdit_);
        const auto signalled = std::chrono::steady_clock::now();
        nuvEdit_->signal(SIGTERM);
        // Five seconds is the program's own bound; the extra second covers
        // the test's polling on a loaded machine.
        const std::optional<int> status = nuvEdit_->waitExit(6s);
        ASSERT_TRUE(status) << "Nuv Edit still runs 6 s after SIGTERM";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                signalled);
        EXPECT_LE(took.count(), 5500) << "ended " << took.count() << " ms after SIGTERM";
        std::cout << "Nuv Edit ended " << took.count() << " ms after SIGTERM"
                  << (logHas("ending now") ? ", its termination cut short by its time limit\n" : "\n");
        EXPECT_EQ(*status, 0) << nuvEdit_->errorOutput();
        EXPECT_TRUE(logHas("[LirvaneAppDelegate applicationWillTerminate] - Shutting down normally"));
        EXPECT_TRUE(logHas("XXX ================== Shutting down ================== XXX"));
        EXPECT_THAT(filesIn(crashReports()), IsEmpty());
        nuvEdit_.reset();
    }

    static standin::CloudStandin* cloud_;
    static NotificationServer* notifications_;
    std::unique_ptr<NuvEditProcess> nuvEdit_;
};
standin::CloudStandin* NuvEditEndToEnd::cloud_ = nullptr;
NotificationServer* NuvEditEndToEnd::notifications_ = nullptr;

TEST_F(NuvEditEndToEnd, APagesRequestOpensTheFileInTheEditorAndItsSaveBecomesVersionTwo) {
    const std::string original = "Notes of the meeting\n";
    const std::string id = cloud_->addFile("Notes.txt", original);
    ASSERT_TRUE(startNuvEdit());
    // The server Nuv Edit launched is the one beside its own bundle.
    const auto server = ownerPid(ServerIdentifier);
    ASSERT_TRUE(server);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*server) + "/exe", ec),
              serverBundle() / "Contents" / "MacOS" / "Nuv Local Com Server");
    openFromPage(id);

    const fs::path working = documentFolder(id) / "Notes.txt";
    ASSERT_TRUE(waitUntil([&] { return editorRecord(working).openedSha1.has_value(); }, 60s))
        << "the editor got: " << readText(editorLog());
    EXPECT_EQ(editorRecord(working).openedSha1, cloud_->file(id)->versions.front().sha1);

    ASSERT_TRUE(waitUntil([&] { return versionCount(id) >= 2; }, 60s)) << "no new version";
    EXPECT_TRUE(editorRecord(working).saved);
    EXPECT_EQ(versionCount(id), 2u);
    EXPECT_EQ(cloud_->content(id), original + EditorLine);
    EXPECT_EQ(readText(working), original + EditorLine);
    EXPECT_THAT(filesIn(documentFolder(id)), ElementsAre("Notes.txt"));
    for (const auto& request : cloud_->requests())
        EXPECT_EQ(request.target.find("/files/content"), std::string::npos)
            << "a new file was made: " << request.method << " " << request.target;

    // The file's name stands in the texts isolated (U+2068 ... U+2069).
    const std::string name = "\u2068Notes.txt\u2069";
    ASSERT_TRUE(waitUntil([] { return noticesAbout("Notes.txt").size() >= 3; }, 30s));
    using Notice = std::pair<std::string, std::string>;
    EXPECT_THAT(noticesAbout("Notes.txt"),
                ElementsAre(Notice("Opening from Nuv", "Opening " + name),
                            Notice("Saving", "Saving " + name + " to Nuv."),
                            Notice("File has been saved to Nuv", name + " has been successfully saved to Nuv.")));
}

TEST_F(NuvEditEndToEnd, ARequestThatNeedsConsentOpensNothingWithoutADisplay) {
    const std::string id = cloud_->addFile("Consent.txt", "Private\n");
    ASSERT_TRUE(startNuvEdit());
    openFromPage(id, PartnerOrigin);

    ASSERT_TRUE(waitUntil([] { return logHas(std::string("User denied request from domain ") + PartnerOrigin); }, 60s));
    EXPECT_THAT(callsAbout(id), IsEmpty()) << "neither information nor content was fetched";
    EXPECT_THAT(filesIn(documentFolder(id)), IsEmpty());
    EXPECT_FALSE(editorRecord(documentFolder(id) / "Consent.txt").openedSha1);
    EXPECT_THAT(noticesAbout("Consent.txt"), IsEmpty());
}

TEST_F(NuvEditEndToEnd, SigtermDuringAHeldUploadEndsPromptlyAndTheNextStartUploadsTheSave) {
    const std::string original = "Budget 2027\n";
    const std::string id = cloud_->addFile("Held.txt", original);
    const fs::path working = documentFolder(id) / "Held.txt";
    cloud_->holdUploads();
    ASSERT_TRUE(startNuvEdit());
    openFromPage(id);

    ASSERT_TRUE(cloud_->waitForHeldUploads(1, 60s)) << "the editor's save was not uploaded";
    EXPECT_TRUE(editorRecord(working).saved);
    terminateWhileBusy();
    EXPECT_THAT(filesIn(documentFolder(id)), ElementsAre("Held.txt"));
    EXPECT_EQ(readText(working), original + EditorLine);

    // The upload whose client has gone is dropped, so only the next start
    // can bring the save to the service.
    cloud_->releaseUploads();
    ASSERT_TRUE(waitUntil([] { return cloud_->heldUploads() == 0; }, 30s));
    EXPECT_EQ(versionCount(id), 1u);

    ASSERT_TRUE(startNuvEdit());
    ASSERT_TRUE(waitUntil([&] { return versionCount(id) >= 2; }, 60s)) << "the next start did not upload the save";
    EXPECT_EQ(versionCount(id), 2u);
    EXPECT_EQ(cloud_->content(id), original + EditorLine);
}

TEST_F(NuvEditEndToEnd, SigtermDuringASlowedDownloadEndsPromptlyAndLeavesNoPartialFile) {
    // 256 KiB over a minute: the download is well under way, and far from
    // done, when the signal comes.
    std::string content;
    while (content.size() < 256 * 1024) content += "A line of a long text file, " + std::to_string(content.size()) + "\n";
    const std::string id = cloud_->addFile("Slow.txt", content);
    cloud_->setDownloadDuration(60s);
    ASSERT_TRUE(startNuvEdit());
    openFromPage(id);

    auto downloading = [&] {
        const auto calls = callsAbout(id);
        return std::find(calls.begin(), calls.end(), "content") != calls.end();
    };
    ASSERT_TRUE(waitUntil(downloading, 60s)) << "the download did not start";
    // Let part of the body arrive before the signal.
    bustest::pump(2s);
    terminateWhileBusy();
    cloud_->setDownloadDuration(0ms);

    EXPECT_THAT(filesIn(documentFolder(id)), IsEmpty()) << "an unfinished download left a file";
    EXPECT_FALSE(editorRecord(documentFolder(id) / "Slow.txt").openedSha1);

    // The next request for the file opens it whole.
    ASSERT_TRUE(startNuvEdit());
    openFromPage(id);
    ASSERT_TRUE(waitUntil([&] { return editorRecord(documentFolder(id) / "Slow.txt").openedSha1.has_value(); }, 60s));
    EXPECT_EQ(editorRecord(documentFolder(id) / "Slow.txt").openedSha1, cloud_->file(id)->versions.front().sha1);
}

TEST_F(NuvEditEndToEnd, ASecondInstanceExitsAtOnceAndLeavesTheFirstRunning) {
    ASSERT_TRUE(startNuvEdit());
    NuvEditProcess& first = *nuvEdit_;
    NuvEditProcess second;
    // "At once" is what the log shows below (no start-up of its own); the
    // bound covers a process start on a loaded machine.
    const std::optional<int> status = second.waitExit(120s);
    ASSERT_TRUE(status) << "the second instance still runs; its standard error:\n" << second.errorOutput();
    EXPECT_EQ(*status, 0) << second.errorOutput();
    // Log lines carry the process id: the second one ran no start-up.
    EXPECT_FALSE(logHas(" - [" + std::to_string(second.pid()) + ":")) << "the second instance ran the start-up";
    EXPECT_EQ(ownerPid(NuvEditIdentifier), static_cast<unsigned>(first.pid()));
    EXPECT_FALSE(first.waitExit(1s)) << "the first instance ended";
}

}  // namespace
}  // namespace nuv::endtoend
