#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Lirvane/Messages.h"
#include "Lirvane/NUVLaunchCommand.h"
#include "Lirvane/tests/WorkflowFixture.h"

namespace nuv::testing {
namespace {

using ::testing::ElementsAre;

class DownloadTest : public WorkflowTest {
protected:
    // Runs one download of `id` as a launch request would, with a fresh open
    // performance dictionary; answers the dictionary.
    nlohmann::json download(const std::string& id) {
        auto op = operations();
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

TEST_F(DownloadTest, AWorkingCopyThatCannotBeWrittenIsNeitherRecordedNorOpened) {
    const std::string id = downloaded("Report.docx", "v1");
    const std::string recorded = recordField(id, kSHA1ControlFieldName);
    cloud->addVersion(id, "v2");
    // The service's name is new to the record, so the download goes ahead; a
    // folder where the working copy must go makes the write fail.
    const auto target = workingCopy(id);
    ops.saveControl(id, kFileNameControlFieldName, plist::Value("Earlier name.docx"));
    std::filesystem::remove(target);
    std::filesystem::create_directories(target / "blocker");
    opened.clear();
    nlohmann::json performance = download(id);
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

class LaunchTest : public DownloadTest {
protected:
    struct Answer {
        std::vector<std::string> ok, errors;
    };
    Answer run(NUVLaunchCommand& command, const nlohmann::json& request) {
        Answer answer;
        NUVLaunchCommand::Replies replies{[&](const std::string& m) { answer.ok.push_back(m); },
                                          [&](const std::string& m) { answer.errors.push_back(m); }};
        command.executeLaunchApplicationCommand(request, "reply-1",
                                                std::make_shared<nlohmann::json>(nlohmann::json::object()), replies);
        if (auto op = command.lastDownload()) op->dispatchGroup().wait();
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

    // Consent denied: nothing downloaded, tokens kept.
    alerts->answerConsentWith(ConsentChoice::Deny);
    run(command, {{"command_type", "launch_application"},
                  {"file_id", id},
                  {"auth_code", cloud->issueAuthorizationCode()},
                  {"require_consent", "yes"},
                  {"origin", "https://app.nuv.example"}});
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(recordField(id, kAccessTokenControlFieldName).empty());
    std::vector<std::string> events;
    for (const auto& r : metrics->records())
        if (r.name == "Open_with") events.push_back(r.params.at("event_type"));
    EXPECT_EQ(events.size(), 2u);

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

}  // namespace
}  // namespace nuv::testing
