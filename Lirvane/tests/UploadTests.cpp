#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Lirvane/Messages.h"
#include "Lirvane/tests/WorkflowFixture.h"

namespace nuv::testing {
namespace {

using ::testing::ElementsAre;

class UploadTest : public WorkflowTest {
protected:
    void upload(const std::string& id) {
        operations()->uploadFileForFileID(id);
        loop->runPending();
    }
    std::size_t versions(const std::string& id) { return cloud->file(id)->versions.size(); }
};

TEST_F(UploadTest, TheOutcomesOfOneUpload) {
    const std::string other = cloud->addUser("Other", "other@nuv.example");
    struct Row {
        const char* situation;
        std::string scope;
        std::function<void(UploadTest&, const std::string& id)> before;
        bool edit;
        // What the service holds afterwards: versions of the file, and whether a copy exists.
        std::size_t versions;
        bool copy;
        bool desktop;
        std::function<std::string(const std::string& name)> title, message;  // empty: no alert
    };
    auto none = [](UploadTest&, const std::string&) {};
    auto lockedByOther = [&](UploadTest&, const std::string& id) { cloud->lockFile(id, other); };
    auto changedUpstream = [this](UploadTest&, const std::string& id) { cloud->addVersion(id, "theirs"); };
    const Row rows[] = {
        {"unchanged", "folder", none, false, 1, false, false, nullptr, nullptr},
        {"unreadable", "folder", [this](UploadTest&, const std::string& id) { std::filesystem::remove(workingCopy(id)); },
         false, 1, false, false, [](auto&) { return Messages::getGenericFileUploadErrorTitle(); },
         [](auto&) { return Messages::getGenericFileUploadErrorMessage(); }},
        {"information fails", "folder",
         [this](UploadTest&, const std::string&) { cloud->failNext({.status = 500, .endpoint = "info", .count = 3}); },
         true, 1, false, true, [](auto&) { return Messages::getGenericFileUploadErrorTitle(); },
         [](auto&) { return Messages::getUploadFailedFileCopiedToDesktopErrorMessage(); }},
        {"locked, folder", "folder", lockedByOther, true, 1, true, false,
         [](auto&) { return Messages::getCopyCreatedErrorTitle(); },
         [](auto& n) { return Messages::getUploadFileAsNewCopyFileLocked(n); }},
        {"locked, file", "file", lockedByOther, true, 1, false, true,
         [](auto&) { return Messages::getUnableToUploadFileErrorTitle(); },
         [](auto& n) { return Messages::getFileLockedSFCMessage(n); }},
        {"new version", "folder", none, true, 2, false, false, nullptr, nullptr},
        {"changed, folder", "folder", changedUpstream, true, 2, true, false,
         [](auto&) { return Messages::getConflictDetectedErrorTitle(); },
         [](auto& n) { return Messages::getUploadFileAsNewCopyFileConflict(n); }},
        {"changed, file", "file", changedUpstream, true, 2, false, true,
         [](auto&) { return Messages::getUnableToUploadFileErrorTitle(); },
         [](auto& n) { return Messages::getVersionConflictSFCMessage(n); }},
        {"new version fails", "folder",
         [this](UploadTest&, const std::string&) {
             cloud->failNext({.status = 403, .code = "storage_limit_exceeded", .endpoint = "upload"});
         },
         true, 1, false, true, [](auto&) { return Messages::getUploadNotEnoughSpaceErrorTitle(); },
         [](auto& n) { return Messages::getUploadNotEnoughSpaceErrorMessage(n); }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        const std::string name = "Row" + std::to_string(n++) + ".docx";
        const std::string id = downloaded(name, "base", row.scope);
        const std::size_t alertsBefore = alertsShown().size();
        const std::string desktopBefore = std::to_string(desktopFiles().size());
        if (row.edit) save(id, std::string("edit of ") + row.situation);
        row.before(*this, id);
        const std::string recordedBefore = recordField(id, kSHA1ControlFieldName);
        upload(id);
        EXPECT_EQ(versions(id), row.versions);
        EXPECT_EQ(cloud->findFile("0", name.substr(0, name.size() - 5) + " (1).docx").has_value(), row.copy);
        EXPECT_EQ(std::to_string(desktopFiles().size()) != desktopBefore, row.desktop);
        EXPECT_EQ(text(id, kDeletedControlFieldName) == "1", row.desktop);
        EXPECT_EQ(text(id, kNewFileIdControlFieldName).has_value(), row.copy);
        if (row.versions == 2 && !row.copy && !row.desktop) {
            EXPECT_EQ(currentContent(id), std::string("edit of ") + row.situation);
            EXPECT_EQ(recordField(id, kSHA1ControlFieldName), cloud->file(id)->versions.back().sha1);
        } else if (!row.copy && !row.desktop) {
            EXPECT_EQ(recordField(id, kSHA1ControlFieldName), recordedBefore);
        }
        const auto shown = alertsShown();
        if (row.title) {
            ASSERT_EQ(shown.size(), alertsBefore + 1);
            EXPECT_EQ(shown.back().content.title, row.title(name));
            EXPECT_EQ(shown.back().content.message, row.message(name));
        } else {
            EXPECT_EQ(shown.size(), alertsBefore);
        }
        cloud->clearFailures();
    }
}

TEST_F(UploadTest, SavesAfterANewCopyBecomeVersionsOfTheCopyWithTheOpenedFilesToken) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "theirs");
    save(id, "mine 1");
    upload(id);
    const std::string copy = recordField(id, kNewFileIdControlFieldName);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(recordField(id, kNewFileNameControlFieldName), "Report (1).docx");
    EXPECT_EQ(*cloud->content(copy), "mine 1");

    cloud->clearRequests();
    save(id, "mine 2", std::chrono::seconds(10));
    upload(id);
    EXPECT_EQ(*cloud->content(copy), "mine 2");
    EXPECT_EQ(cloud->file(copy)->versions.size(), 2u);
    EXPECT_EQ(cloud->file(id)->versions.size(), 2u) << "the opened file is left alone";
    bool uploadedToCopy = false;
    for (const auto& r : cloud->requests()) {
        if (r.endpoint == "upload") {
            uploadedToCopy = r.target.find("/files/" + copy + "/content") != std::string::npos;
            EXPECT_EQ(r.header("Authorization"), "Bearer " + recordField(id, kAccessTokenControlFieldName));
        }
    }
    EXPECT_TRUE(uploadedToCopy);
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("mine 2")));
    EXPECT_EQ(posted->posted().back().title, Messages::getFileSavedNotificationTitle());
}

TEST_F(UploadTest, AnExpiredTokenIsRefreshedOnceAndTheVersionStored) {
    const std::string id = downloaded("Report.docx", "v1");
    const std::string oldToken = recordField(id, kAccessTokenControlFieldName);
    cloud->expireAccessTokens();
    save(id, "after expiry");
    upload(id);
    EXPECT_EQ(currentContent(id), "after expiry");
    EXPECT_NE(recordField(id, kAccessTokenControlFieldName), oldToken);
    EXPECT_TRUE(alertsShown().empty());
    EXPECT_THAT(metricNames(), ::testing::Contains("Upload"));
}

TEST_F(UploadTest, ALockOfTheCurrentUserDoesNotStopANewVersion) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->lockFile(id, recordField(id, kUserIdControlFieldName));
    save(id, "mine");
    upload(id);
    EXPECT_EQ(currentContent(id), "mine");
}

TEST_F(UploadTest, ANewVersionRefusedAsLockedGoesToACopyOrTheDesktopByScope) {
    for (const std::string scope : {"folder", "file"}) {
        const std::string id = downloaded("Locked " + scope + ".docx", "v1", scope);
        save(id, "mine");
        cloud->failNext({.status = 403, .code = "access_denied_item_locked", .endpoint = "upload"});
        upload(id);
        const auto shown = alertsShown();
        ASSERT_FALSE(shown.empty());
        const std::string name = "Locked " + scope + ".docx";
        if (scope == "folder") {
            EXPECT_EQ(shown.back().content.message, Messages::getUploadFileLockedErrorMessage(name));
            EXPECT_TRUE(text(id, kNewFileIdControlFieldName));
        } else {
            EXPECT_EQ(shown.back().content.message,
                      Messages::getFileTokenScopeUploadConflictFileLockedErrorMessage(name));
            EXPECT_EQ(text(id, kDeletedControlFieldName), "1");
        }
    }
}

}  // namespace
}  // namespace nuv::testing
