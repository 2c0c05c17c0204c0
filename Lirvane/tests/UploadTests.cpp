/*
 * Drives uploads of a downloaded working copy against a simulated cloud service and checks where
 * each save ends up: a new version of the file, a numbered copy beside it, or a file on the
 * desktop, together with the record's control fields, alerts and posted notices. UploadTest adds
 * helpers over WorkflowTest: upload runs one upload and then the loop's pending work, and
 * uploadWhile runs it on a second thread so another save can land mid-upload. Each test arranges
 * the service first (locks, upstream versions, queued failures, held uploads), then saves and
 * uploads, then reads back the service, the desktop folder and the record. Table tests give each
 * row a distinct file name and clear queued failures before the next row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "Lirvane/Messages.h"
#include "Lirvane/tests/WorkflowFixture.h"

namespace nuv::testing {
namespace {

using ::testing::ElementsAre;

class UploadTest : public WorkflowTest {
protected:
    // Runs the loop's pending work after the call so that anything the upload queued on it has run
    // before the test looks at results.
    void upload(const std::string& id) {
        operations()->uploadFileForFileID(id);
        loop->runPending();
    }
    // Dereferences the service's file without a check, so id must name a file the service holds.
    std::size_t versions(const std::string& id) { return cloud->file(id)->versions.size(); }
    // Runs the upload on a thread of its own and, once its request reached
    // the service, lets `during` save again while it is under way.
    void uploadWhile(const std::string& id, const std::function<void()>& during) {
        // The lambda captures id and the fixture by reference, which holds because the join comes
        // before the method returns.
        std::thread uploading([&] { operations()->uploadFileForFileID(id); });
        // Caps the wait at 30 seconds: if no upload request ever arrives, during still runs and
        // the join still happens, so the test fails on its checks instead of hanging.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Scans every request the service has recorded, so callers clear requests first to keep an
        // earlier upload from counting.
        auto arrived = [&] {
            for (const auto& r : cloud->requests())
                if (r.endpoint == "upload") return true;
            return false;
        };
        while (!arrived() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        during();
        uploading.join();
        // After the join, this runs the loop work that both the upload and during queued.
        loop->runPending();
    }
};

TEST_F(UploadTest, TheOutcomesOfOneUpload) {
    const std::string other = cloud->addUser("Other", "other@nuv.example");
    // One upload situation: scope is passed to downloaded with the file, before sets up the
    // service or working copy, and edit decides whether a local save comes first.
    struct Row {
        const char* situation;
        std::string scope;
        std::function<void(UploadTest&, const std::string& id)> before;
        bool edit;
        // What the service holds afterwards: versions of the file, and whether a copy exists.
        std::size_t versions;
        bool copy;
        // desktop expects a new file in the desktop folder and the desktop-saves control field in
        // the record; copy expects the record to hold the new copy's id.
        bool desktop;
        // Both functions take the file name, for messages that quote it.
        std::function<std::string(const std::string& name)> title, message;  // empty: no alert
    };
    auto none = [](UploadTest&, const std::string&) {};
    // Locks the file under the second user made above, so the lock belongs to someone other than
    // the record's user.
    auto lockedByOther = [&](UploadTest&, const std::string& id) { cloud->lockFile(id, other); };
    // Adds a service version after the download, so the local edit no longer follows the latest
    // version.
    auto changedUpstream = [this](UploadTest&, const std::string& id) { cloud->addVersion(id, "theirs"); };
    // Reading a row: "locked, folder" edits, has the file locked by the other user, and expects
    // one version, a copy such as Row3 (1).docx, nothing on the desktop and the copy-created
    // alert; the "locked, file" row with the same setup expects the desktop instead of a copy.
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
             // The refusal is queued for the upload endpoint only, so the save reaches the upload
             // step; the row expects one version and the save on the desktop.
             cloud->failNext({.status = 403, .code = "storage_limit_exceeded", .endpoint = "upload"});
         },
         true, 1, false, true, [](auto&) { return Messages::getUploadNotEnoughSpaceErrorTitle(); },
         [](auto& n) { return Messages::getUploadNotEnoughSpaceErrorMessage(n); }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        // Each row gets its own name, Row0.docx, Row1.docx and so on, so copies and desktop files
        // from earlier rows do not match later checks.
        const std::string name = "Row" + std::to_string(n++) + ".docx";
        const std::string id = downloaded(name, "base", row.scope);
        // Alert and desktop counts are taken before the upload because earlier rows leave theirs
        // in place.
        const std::size_t alertsBefore = alertsShown().size();
        const std::string desktopBefore = std::to_string(desktopFiles().size());
        // The local save happens before the row's setup, so upstream versions and locks arrive
        // after the edit, as they would from another user.
        if (row.edit) save(id, std::string("edit of ") + row.situation);
        row.before(*this, id);
        // Kept so that rows where nothing new was stored can check the record's hash did not move.
        const std::string recordedBefore = recordField(id, kSHA1ControlFieldName);
        upload(id);
        EXPECT_EQ(versions(id), row.versions);
        // Strips the five characters of .docx and adds the copy suffix: Row3.docx is looked up as
        // Row3 (1).docx in folder "0".
        EXPECT_EQ(cloud->findFile("0", name.substr(0, name.size() - 5) + " (1).docx").has_value(), row.copy);
        // Any change in the desktop file count means a desktop save; the counts are compared as
        // strings.
        EXPECT_EQ(std::to_string(desktopFiles().size()) != desktopBefore, row.desktop);
        EXPECT_FALSE(text(id, kDeletedControlFieldName)) << "a desktop save gives nothing up";
        EXPECT_EQ(ops.readControl(id, kDesktopSavesControlFieldName).has_value(), row.desktop);
        EXPECT_EQ(text(id, kNewFileIdControlFieldName).has_value(), row.copy);
        // Only the "new version" row matches here, with its edit as the newest content and the
        // record's hash equal to the service's last version; the other rows without copy or
        // desktop stored nothing, so their hash must be unchanged.
        if (row.versions == 2 && !row.copy && !row.desktop) {
            EXPECT_EQ(currentContent(id), std::string("edit of ") + row.situation);
            EXPECT_EQ(recordField(id, kSHA1ControlFieldName), cloud->file(id)->versions.back().sha1);
        } else if (!row.copy && !row.desktop) {
            EXPECT_EQ(recordField(id, kSHA1ControlFieldName), recordedBefore);
        }
        const auto shown = alertsShown();
        if (row.title) {
            // ASSERT ends this row if the count is off, since back() would otherwise read another
            // row's alert.
            ASSERT_EQ(shown.size(), alertsBefore + 1);
            EXPECT_EQ(shown.back().content.title, row.title(name));
            EXPECT_EQ(shown.back().content.message, row.message(name));
        } else {
            EXPECT_EQ(shown.size(), alertsBefore);
        }
        // Drops failures a row queued but did not use up, such as any of the three info failures
        // still pending, so they cannot hit the next row.
        cloud->clearFailures();
    }
}

TEST_F(UploadTest, SavesAfterANewCopyBecomeVersionsOfTheCopyWithTheOpenedFilesToken) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "theirs");
    save(id, "mine 1");
    upload(id);
    // The first upload met an upstream version and made Report (1).docx holding "mine 1"; the
    // record now names that copy.
    const std::string copy = recordField(id, kNewFileIdControlFieldName);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(recordField(id, kNewFileNameControlFieldName), "Report (1).docx");
    EXPECT_EQ(*cloud->content(copy), "mine 1");

    // Clears requests so the loops below see only the second upload's requests.
    cloud->clearRequests();
    save(id, "mine 2", std::chrono::seconds(10));
    upload(id);
    EXPECT_EQ(*cloud->content(copy), "mine 2");
    EXPECT_EQ(cloud->file(copy)->versions.size(), 2u);
    EXPECT_EQ(cloud->file(id)->versions.size(), 2u) << "the opened file is left alone";
    bool uploadedToCopy = false;
    for (const auto& r : cloud->requests()) {
        if (r.endpoint == "upload") {
            // Assigned rather than or-ed, so the last upload request decides; every upload request
            // must carry the token recorded for the opened file.
            uploadedToCopy = r.target.find("/files/" + copy + "/content") != std::string::npos;
            EXPECT_EQ(r.header("Authorization"), "Bearer " + recordField(id, kAccessTokenControlFieldName));
        }
    }
    EXPECT_TRUE(uploadedToCopy);
    for (const auto& r : cloud->requests()) {
        if (r.endpoint == "preflight") {
            // "mine 2" is six bytes, so each preflight body must carry size 6.
            EXPECT_EQ(nlohmann::json::parse(r.body).value("size", 0ull), std::string("mine 2").size())
                << "the size of what is sent, not of a file at the copy's path";
        }
    }
    // The record's hash follows the copy's content, not the untouched opened file.
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("mine 2")));
    EXPECT_EQ(posted->posted().back().title, Messages::getFileSavedNotificationTitle());
}

TEST_F(UploadTest, AnExpiredTokenIsRefreshedOnceAndTheVersionStored) {
    const std::string id = downloaded("Report.docx", "v1");
    const std::string oldToken = recordField(id, kAccessTokenControlFieldName);
    // Tokens issued so far stop working, so the upload has to obtain a new one, which the record
    // must then hold.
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
    // Locks under the user id stored in the record, so the lock is the uploading user's own.
    cloud->lockFile(id, recordField(id, kUserIdControlFieldName));
    save(id, "mine");
    upload(id);
    EXPECT_EQ(currentContent(id), "mine");
}

TEST_F(UploadTest, ANewVersionRefusedAsLockedGoesToACopyOrTheDesktopByScope) {
    // scope is a copy of each literal, used both as the download scope and in the file name, so
    // the two runs never share a file.
    for (const std::string scope : {"folder", "file"}) {
        const std::string id = downloaded("Locked " + scope + ".docx", "v1", scope);
        save(id, "mine");
        // Unlike the lock rows in the table, the file itself is not locked; only the upload
        // endpoint answers 403 with the lock code.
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
            EXPECT_TRUE(ops.readControl(id, kDesktopSavesControlFieldName));
        }
    }
}

TEST_F(UploadTest, ASaveMadeWhileAnUploadFailsIsNeverLost) {
    struct Row {
        const char* situation;
        std::string scope;
        standin::Failure failure;
    } rows[] = {
        {"500, folder", "folder", {.status = 500, .endpoint = "upload", .delay = std::chrono::milliseconds(300)}},
        {"500, file", "file", {.status = 500, .endpoint = "upload", .delay = std::chrono::milliseconds(300)}},
        {"locked, file", "file",
         {.status = 403, .code = "access_denied_item_locked", .endpoint = "upload",
          .delay = std::chrono::milliseconds(300)}},
        {"locked, folder", "folder",
         {.status = 403, .code = "access_denied_item_locked", .endpoint = "upload",
          .delay = std::chrono::milliseconds(300)}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        const std::string id = downloaded("Saved " + std::to_string(n++) + ".docx", "v1", row.scope);
        save(id, "the first save of " + std::string(row.situation));
        const std::string second = "the second save of " + std::string(row.situation);
        // Clears old requests so uploadWhile waits for this row's upload request and not an
        // earlier one.
        cloud->clearRequests();
        cloud->failNext(row.failure);
        uploadWhile(id, [&] { save(id, second, std::chrono::seconds(10)); });

        // Both saves are somewhere the user finds them: the service (the file
        // or its new copy) or the desktop.
        std::set<std::string> kept;
        // Collects hashes from every version of the file, every version of the copy the record
        // names, and every desktop file.
        const auto file = cloud->file(id);
        for (const auto& v : file->versions) kept.insert(v.sha1);
        if (auto copyId = text(id, kNewFileIdControlFieldName)) {
            const auto copy = cloud->file(*copyId);
            for (const auto& v : copy->versions) kept.insert(v.sha1);
        }
        for (const auto& name : desktopFiles())
            kept.insert(NUVLocalFileOperations::calculateSHA1ofFile(ops.desktopFolder() / name));
        EXPECT_TRUE(kept.count(Encryption::calculateSHA1ofData("the first save of " + std::string(row.situation))));
        EXPECT_TRUE(kept.count(Encryption::calculateSHA1ofData(second)));
        // And the record holds what reached the service or the desktop last: nothing unsent remains.
        EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(second));
        EXPECT_FALSE(text(id, kDeletedControlFieldName));
        cloud->clearFailures();
    }
}

TEST_F(UploadTest, ASaveMadeWhileAnUploadRunsFollowsItAtOnce) {
    const std::string id = downloaded("Report.docx", "v1");
    save(id, "first");
    // Held uploads wait at the service; waitForHeldUploads makes sure the first one is held before
    // the second save is written.
    cloud->holdUploads();
    std::thread uploading([&] { operations()->uploadFileForFileID(id); });
    ASSERT_TRUE(cloud->waitForHeldUploads(1, std::chrono::seconds(30)));
    save(id, "second, written while the first was sent", std::chrono::seconds(10));
    cloud->releaseUploads();
    uploading.join();
    EXPECT_EQ(currentContent(id), "second, written while the first was sent");
    // Three versions: v1, the first save, and the second save uploaded right after it, with no
    // alert.
    EXPECT_EQ(versions(id), 3u);
    int saved = 0;
    for (const auto& p : posted->posted()) saved += p.title == Messages::getFileSavedNotificationTitle();
    EXPECT_EQ(saved, 1) << "one saved notice, for the version that holds the last save";
    EXPECT_TRUE(alertsShown().empty());
}

// A save that an editor is still writing in place when an upload ends is
// taken by the next round only once it is whole: parts far apart through a
// descriptor kept open, and parts close together, the file reopened for each.
TEST_F(UploadTest, TheRoundAfterAnUploadWaitsForASaveWrittenInParts) {
    struct Row {
        const char* editor;
        std::chrono::milliseconds pause;
        bool oneDescriptor;
    } rows[] = {
        {"parts 1.5 s apart, the file kept open", std::chrono::milliseconds(1500), true},
        {"parts 300 ms apart, the file reopened for each", std::chrono::milliseconds(300), false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.editor);
        const std::string id = downloaded("Report " + std::to_string(n++) + ".docx", "v1");
        save(id, "first");
        EditingServices services = editing();
        // Resets saveQuiet to a default-built rule in a copy of the editing services, which the
        // upload below uses through its own NUVRemoteFileOperations.
        services.saveQuiet = SaveQuietRule{};
        const std::size_t noticesBefore = posted->posted().size();
        cloud->holdUploads();
        // services lives until the join, so capturing it by reference holds.
        std::thread uploading([&] { std::make_shared<NUVRemoteFileOperations>(services)->uploadFileForFileID(id); });
        ASSERT_TRUE(cloud->waitForHeldUploads(1, std::chrono::seconds(30)));
        // The first part is on disk when the upload ends; the rest follows.
        std::string whole;
        // The first open truncates, so the working copy holds only this round's parts.
        auto out = std::make_unique<std::ofstream>(workingCopy(id), std::ios::binary | std::ios::trunc);
        for (int part = 0; part < 3; ++part) {
            // Reopens in append mode whenever the previous part closed the stream, as in the
            // reopened-file row.
            if (!out) out = std::make_unique<std::ofstream>(workingCopy(id), std::ios::binary | std::ios::app);
            // Each part is 4104 bytes: "part 0 " (7), 4096 x's and a newline, so whole ends at
            // 12312 bytes.
            const std::string bytes = "part " + std::to_string(part) + " " + std::string(4096, 'x') + "\n";
            *out << bytes << std::flush;
            whole += bytes;
            if (!row.oneDescriptor) out.reset();
            // Releasing after part 0 lets the held upload end while only the first 4104 bytes are
            // written.
            if (part == 0) cloud->releaseUploads();
            // Pauses between parts but not after the last, so the file is whole as soon as part 2
            // is flushed.
            if (part < 2) std::this_thread::sleep_for(row.pause);
        }
        out.reset();
        uploading.join();
        loop->runPending();
        // Compares with == so a failure prints the two sizes, not 12 KB of text.
        EXPECT_TRUE(currentContent(id) == whole) << currentContent(id).size() << " bytes of " << whole.size();
        EXPECT_EQ(versions(id), 3u) << "the first save and the whole second one, nothing between";
        int saved = 0;
        // Counts notices from this row only, skipping those an earlier row posted.
        for (std::size_t p = noticesBefore; p < posted->posted().size(); ++p)
            saved += posted->posted()[p].title == Messages::getFileSavedNotificationTitle();
        EXPECT_EQ(saved, 1) << "one saved notice, for the version that holds the whole save";
    }
}

TEST_F(UploadTest, LaterSavesFollowADesktopSaveWithTheSameAlert) {
    const std::string id = downloaded("Report.docx", "v1", "file");
    save(id, "first");
    // One 500 on upload in file scope sends the first save to the desktop with an alert.
    cloud->failNext({.status = 500, .endpoint = "upload"});
    upload(id);
    ASSERT_EQ(alertsShown().size(), 1u);
    save(id, "second", std::chrono::seconds(10));
    upload(id);
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].content.title, shown[0].content.title);
    EXPECT_EQ(shown[1].content.message, shown[0].content.message);
    // The second save takes the next free desktop name, Report (1).docx, beside the first.
    EXPECT_EQ(desktopFiles(), (std::vector<std::string>{"Report (1).docx", "Report.docx"}));
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Report (1).docx"), "second");
    EXPECT_EQ(versions(id), 1u) << "the service is not asked again";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("second")));
}

TEST_F(UploadTest, AVersionWhoseAnswerWasLostIsAdoptedNotCopied) {
    const std::string id = downloaded("Report.docx", "v1");
    const std::string v1 = recordField(id, kSHA1ControlFieldName);
    save(id, "stored, answer lost");
    upload(id);
    ASSERT_EQ(versions(id), 2u);
    // The record never learnt of it (its write failed, or the answer was lost).
    ops.saveControl(id, kSHA1ControlFieldName, plist::Value(v1));

    // The same content again (a restart that finds it unsent): adopted, nothing sent.
    cloud->clearRequests();
    upload(id);
    EXPECT_EQ(versions(id), 2u);
    EXPECT_FALSE(text(id, kNewFileIdControlFieldName));
    // The record takes the hash of the service's last version, the one whose answer was lost.
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), cloud->file(id)->versions.back().sha1);

    // A newer save after a lost record write: a new version of the file, no conflict copy.
    ops.saveControl(id, kSHA1ControlFieldName, plist::Value(v1));
    save(id, "the next save", std::chrono::seconds(10));
    upload(id);
    // Although the record again says v1 while the service's newest is the stored save, the newer
    // save becomes version three rather than a conflict copy.
    EXPECT_EQ(versions(id), 3u);
    EXPECT_EQ(currentContent(id), "the next save");
    EXPECT_FALSE(text(id, kNewFileIdControlFieldName));
    EXPECT_TRUE(alertsShown().empty());
}

}  // namespace
}  // namespace nuv::testing

namespace nuv::testing {
namespace {

TEST_F(UploadTest, AnUploadStoredBeforeAResetIsNotStoredAgain) {
    const std::string id = downloaded("Report.docx", "v1");
    // The service stores each body and resets the connection, twice.
    save(id, "the save");
    // Two reset attempts both store the body; the checks below expect those stored bodies to be
    // recognised, leaving one new version.
    cloud->failNext({.endpoint = "upload", .count = 2, .reset = true});
    upload(id);
    EXPECT_EQ(versions(id), 2u) << "one version, not three equal ones";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("the save")));
    EXPECT_TRUE(alertsShown().empty());
    EXPECT_TRUE(desktopFiles().empty());
    // Clears anything left of the two resets before the second part.
    cloud->clearFailures();

    // A conflict copy whose id the reset hid: not sent again, and the save
    // stays unsent (nothing on the desktop, the record as it was) for the
    // next round, with a notice.
    cloud->addVersion(id, "a collaborator's version");
    const std::string before = recordField(id, kSHA1ControlFieldName);
    save(id, "a conflicting save", std::chrono::seconds(10));
    cloud->failNext({.endpoint = "upload", .count = 2, .reset = true});
    upload(id);
    EXPECT_TRUE(cloud->findFile("0", "Report (1).docx"));
    // Only the first numbered copy may exist in folder "0".
    EXPECT_FALSE(cloud->findFile("0", "Report (2).docx")) << "one copy, not one for each attempt";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), before);
    EXPECT_TRUE(desktopFiles().empty());
    EXPECT_TRUE(alertsShown().empty());
    bool told = false;
    // The no-connection notice is posted rather than shown as an alert, which is why alertsShown
    // stays empty while told must become true.
    for (const auto& p : posted->posted()) told = told || p.title == Messages::getNoConnectionErrorTitle();
    EXPECT_TRUE(told);
}

}  // namespace
}  // namespace nuv::testing
