// The failed service calls of an upload, answered by the stand-in: every
// result code of the file information, the new version and the new copy
// ends with the save in a copy on the service or on the desktop and exactly
// one alert with that code's texts; a desktop that cannot take the copy ends
// with the generic failure alert and the save kept for the next try.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/Messages.h"
#include "Lirvane/tests/WorkflowFixture.h"

namespace nuv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Failure = standin::Failure;
using Title = std::string (*)();
using NamedText = std::string (*)(const std::optional<std::string>&);

class UploadResultsTest : public WorkflowTest {
protected:
    // Starts the upload through operations() and then drains the manual run loop, so the work the
    // upload queued on it has run before the caller checks alerts, notices, the desktop or the
    // service.
    void upload(const std::string& id) {
        operations()->uploadFileForFileID(id);
        loop->runPending();
    }

    // The regular files on the desktop, by name, with their content.
    std::map<std::string, std::string> desktop() {
        // Maps each file name to its content, so a later comparison can tell new files from
        // changed ones by name.
        std::map<std::string, std::string> files;
        // The error_code overload of directory_iterator does not throw: a missing folder, or a
        // plain file at the folder's path as breakDesktop leaves it, gives an empty map.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(ops.desktopFolder(), ec))
            if (e.is_regular_file()) files[e.path().filename().string()] = contentOf(e.path());
        return files;
    }
    // The contents of the desktop files that are not in `before` (or changed since).
    std::vector<std::string> arrivedOnDesktop(const std::map<std::string, std::string>& before) {
        std::vector<std::string> arrived;
        // A file counts as arrived when its name is new or its content differs from `before`;
        // files removed since then are not reported.
        for (const auto& [name, content] : desktop()) {
            auto it = before.find(name);
            if (it == before.end() || it->second != content) arrived.push_back(content);
        }
        // Only contents are returned, in the map's name order, so tests can match the save without
        // knowing which file name the code chose.
        return arrived;
    }

    // The alerts shown since `before` alerts had been.
    std::vector<Shown> alertsSince(std::size_t before) {
        auto shown = alertsShown();
        // The offset is clamped with std::min so a stale count past the end gives an empty list
        // rather than an iterator out of range; with before 5 and 3 alerts shown the result is
        // empty.
        return {shown.begin() + static_cast<std::ptrdiff_t>(std::min(before, shown.size())), shown.end()};
    }

    // The new copy the service holds for a file named `name` in the root folder.
    std::optional<std::string> copyContent(const std::string& name) {
        // Splits at the last dot, so "Report.docx" is looked up as "Report (1).docx".
        const auto dot = name.rfind('.');
        // Only the first copy name, with "(1)", is asked for in folder "0".
        const auto copy = cloud->findFile("0", name.substr(0, dot) + " (1)" + name.substr(dot));
        if (!copy) return std::nullopt;
        // The service's content of the copy is returned only when the copy was found.
        return cloud->content(copy->id);
    }

    // How many "saved" notices were posted after the first `before` notices.
    std::size_t savedNoticesSince(std::size_t before) {
        const auto all = posted->posted();
        std::size_t n = 0;
        // Counting starts at index `before`; if `before` is past the end, the loop never runs and
        // the count is 0.
        for (std::size_t i = before; i < all.size(); ++i)
            n += all[i].title == Messages::getFileSavedNotificationTitle();
        return n;
    }

    // Transfer rows shown and not removed again.
    long openTransferRows() {
        long open = 0;
        for (const auto& change : transferRows->changes()) {
            // rfind with position 0 is a prefix test: "start " adds one open row.
            if (change.rfind("start ", 0) == 0) ++open;
            // "stop " takes one away; for the changes start 1, start 2, stop 1 the result is 1,
            // and 0 means each row shown was removed again.
            if (change.rfind("stop ", 0) == 0) --open;
        }
        return open;
    }

    void breakDesktop() {
        // Root writes through permissions, so a regular file takes the folder's place.
        std::filesystem::remove_all(ops.desktopFolder());
        // The temporary ofstream is closed at the end of this statement, so the file is complete
        // before the upload runs.
        std::ofstream(ops.desktopFolder()) << "not a folder";
    }
    void restoreDesktop() {
        // remove is enough here because breakDesktop left a plain file at the path;
        // create_directories then gives an empty folder.
        std::filesystem::remove(ops.desktopFolder());
        std::filesystem::create_directories(ops.desktopFolder());
    }

    void expectOneAlert(std::size_t before, Shown::Kind kind, const std::string& title, const std::string& message) {
        const auto shown = alertsSince(before);
        // ASSERT_EQ in a void helper returns only from the helper, so the calling test goes on; it
        // keeps shown[0] from being read when no alert was shown.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, kind);
        EXPECT_EQ(shown[0].content.title, title);
        EXPECT_EQ(shown[0].content.message, message);
    }

    static Failure refusedTwice(Failure failure) {
        // A 401 is answered once more after the token has been refreshed.
        failure.count = 2;
        return failure;
    }
};

// Each row gets its own file, so one row's copy, versions or desktop file cannot answer for
// another row.
TEST_F(UploadResultsTest, EveryRefusedNewCopySavesToTheDesktopWithItsCodesTexts) {
    // A save that meets a changed file in folder scope goes to a new copy,
    // which the service refuses with each code of the new-copy call in turn.
    struct Row {
        const char* code;
        Failure failure;
        Title title;
        NamedText text;
    };
    const Row rows[] = {
        {"1 folder not found", {.status = 404, .endpoint = "upload"}, &Messages::getNewCopyFolderNotFoundErrorTitle,
         &Messages::getNewCopyFolderNotFoundErrorMessage},
        {"2 forbidden", {.status = 403, .code = "access_denied", .endpoint = "upload"},
         &Messages::getUploadInsufficientPermissionsErrorTitle,
         &Messages::getNewCopyInsufficientPermissionsErrorMessage},
        {"3 no space", {.status = 403, .code = "storage_limit_exceeded", .endpoint = "upload"},
         &Messages::getUploadNotEnoughSpaceErrorTitle, &Messages::getUploadNotEnoughSpaceErrorMessage},
        {"4 insufficient permissions",
         {.status = 403, .code = "access_denied_insufficient_permissions", .endpoint = "upload"},
         &Messages::getUploadInsufficientPermissionsErrorTitle, &Messages::getFileUploadFailedInsufficientPermissions},
        {"5 name too long", {.status = 400, .code = "item_name_too_long", .endpoint = "upload"},
         &Messages::getNewCopyFileNameTooLongErrorTitle, &Messages::getNewCopyFileNameTooLongErrorMessage},
        {"7 size limit", {.status = 403, .code = "file_size_limit_exceeded", .endpoint = "upload"},
         &Messages::getUploadFileSizeLimitExceededErrorTitle, &Messages::getNewCopyFileSizeLimitExceededErrorMessage},
        {"8 unauthorized, as 2", refusedTwice({.status = 401, .endpoint = "upload"}),
         &Messages::getUploadInsufficientPermissionsErrorTitle,
         &Messages::getNewCopyInsufficientPermissionsErrorMessage},
        {"9 trashed", {.status = 404, .code = "trashed", .endpoint = "upload"}, &Messages::getNewCopyTrashedErrorTitle,
         &Messages::getNewCopyFolderNotFoundErrorMessage},
        {"10 bad digest", {.status = 400, .code = "bad_digest", .endpoint = "upload"},
         &Messages::getFileUploadCorruptedErrorTitle, &Messages::getFileUploadCorruptedErrorMessage},
        {"11 any other", {.status = 500, .endpoint = "upload"}, &Messages::getCantSaveFileErrorTitle,
         &Messages::getUploadFailedFileCopiedToDesktopErrorMessage},
        {"11 another 400", {.status = 400, .code = "bad_request", .endpoint = "upload"},
         &Messages::getCantSaveFileErrorTitle, &Messages::getUploadFailedFileCopiedToDesktopErrorMessage},
    };
    // The counter names the files: the third row uses "Copy2.docx".
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string name = "Copy" + std::to_string(n++) + ".docx";
        // The code is put into the saved text so the desktop content tells which row wrote it.
        const std::string saved = std::string("my save, ") + row.code;
        const std::string id = downloaded(name, "base");
        save(id, saved);
        // A version added after the download makes the service's file differ from what was
        // downloaded, which sends the save to a new copy.
        cloud->addVersion(id, "theirs");
        // The counts and the desktop listing are taken before the failure is armed, so the checks
        // below see only this upload.
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t noticesBefore = posted->posted().size();
        const auto desktopBefore = desktop();
        cloud->failNext(row.failure);

        upload(id);
        // The text is built from the working file's name, not from the name of the copy that was
        // refused.
        expectOneAlert(alertsBefore, Shown::Warning, row.title(), row.text(name));
        EXPECT_EQ(openTransferRows(), 0);
        // Exactly one desktop file arrived, and it holds this row's save.
        EXPECT_THAT(arrivedOnDesktop(desktopBefore), ElementsAre(saved));
        EXPECT_EQ(savedNoticesSince(noticesBefore), 0u);
        EXPECT_FALSE(copyContent(name)) << "no copy on the service";
        EXPECT_EQ(currentContent(id), "theirs");
        // Two versions: the downloaded base and "theirs"; the save added none.
        EXPECT_EQ(cloud->file(id)->versions.size(), 2u);
        // Failures are cleared so a refusal this row did not use cannot reach the next row.
        cloud->clearFailures();
    }
}

TEST_F(UploadResultsTest, RefusedNewVersionsGoToACopyOrTheDesktopWithTheCodesTexts) {
    // Codes 3 and 6 are covered with the other outcomes of an upload.
    struct Row {
        const char* code;
        std::string scope;
        std::vector<Failure> failures;
        // When false, the save is expected on the desktop and not on the service.
        bool copy;  // else the desktop
        Title title;
        NamedText text;
    };
    const Row rows[] = {
        {"1 not found", "folder", {{.status = 404, .endpoint = "upload"}}, false,
         &Messages::getUploadFileNotFoundErrorTitle, &Messages::getUploadFailedFileCopiedToDesktopErrorMessage},
        {"2 forbidden, folder scope", "folder", {{.status = 403, .code = "access_denied", .endpoint = "upload"}}, true,
         &Messages::getCopyCreatedErrorTitle, &Messages::getUploadForbiddenErrorMessage},
        {"2 forbidden, file scope", "file", {{.status = 403, .code = "access_denied", .endpoint = "upload"}}, false,
         &Messages::getUnableToUploadFileErrorTitle,
         &Messages::getFileTokenScopeUploadConflictUploadForbiddenErrorMessage},
        {"2 forbidden, folder scope, the copy refused for space", "folder",
         {{.status = 403, .code = "access_denied", .endpoint = "upload"},
          {.status = 403, .code = "storage_limit_exceeded", .endpoint = "upload"}},
         false, &Messages::getUploadNotEnoughSpaceErrorTitle, &Messages::getUploadNotEnoughSpaceErrorMessage},
        {"4 unauthorized", "folder", {refusedTwice({.status = 401, .endpoint = "upload"})}, false,
         &Messages::getGenericFileUploadErrorTitle, &Messages::getUploadUnauthorizedErrorMessage},
        {"5 insufficient permissions", "folder",
         {{.status = 403, .code = "access_denied_insufficient_permissions", .endpoint = "upload"}}, false,
         &Messages::getUploadInsufficientPermissionsErrorTitle, &Messages::getFileUploadFailedInsufficientPermissions},
        {"7 size limit", "folder", {{.status = 403, .code = "file_size_limit_exceeded", .endpoint = "upload"}}, false,
         &Messages::getUploadFileSizeLimitExceededErrorTitle, &Messages::getUploadFileSizeLimitExceededErrorMessage},
        {"9 trashed, folder scope", "folder", {{.status = 404, .code = "trashed", .endpoint = "upload"}}, true,
         &Messages::getCopyCreatedErrorTitle, &Messages::getUploadTrashedErrorMessage},
        {"9 trashed, file scope", "file", {{.status = 404, .code = "trashed", .endpoint = "upload"}}, false,
         &Messages::getUnableToUploadFileErrorTitle, &Messages::getFileTokenScopeUploadConflictTrashedErrorMessage},
        // Any scope but "folder" exactly, and none at all, acts as "file".
        {"9 trashed, scope \"Folder\"", "Folder", {{.status = 404, .code = "trashed", .endpoint = "upload"}}, false,
         &Messages::getUnableToUploadFileErrorTitle, &Messages::getFileTokenScopeUploadConflictTrashedErrorMessage},
        {"2 forbidden, no scope recorded", "", {{.status = 403, .code = "access_denied", .endpoint = "upload"}}, false,
         &Messages::getUnableToUploadFileErrorTitle,
         &Messages::getFileTokenScopeUploadConflictUploadForbiddenErrorMessage},
        {"10 bad digest", "folder", {{.status = 400, .code = "bad_digest", .endpoint = "upload"}}, false,
         &Messages::getFileUploadCorruptedErrorTitle, &Messages::getFileUploadCorruptedErrorMessage},
        {"11 any other", "file", {{.status = 500, .endpoint = "upload"}}, false, &Messages::getCantSaveFileErrorTitle,
         &Messages::getUploadFailedFileCopiedToDesktopErrorMessage},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string name = "Version" + std::to_string(n++) + ".docx";
        const std::string saved = std::string("my save, ") + row.code;
        // The scope is recorded with the download and decides between the folder and the file
        // handling of codes 2 and 9.
        const std::string id = downloaded(name, "base", row.scope);
        // For an empty scope the token-scope field is deleted, so the file has no scope recorded
        // at all rather than an empty one.
        if (row.scope.empty()) ops.deleteControl(id, kTokenScopeControlFieldName);
        save(id, saved);
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t noticesBefore = posted->posted().size();
        const auto desktopBefore = desktop();
        // Failures are queued in row order: in the "copy refused for space" row the version is
        // refused first, which leads to a copy, and then the copy is refused, so the save ends on
        // the desktop with the space texts.
        for (const Failure& failure : row.failures) cloud->failNext(failure);

        upload(id);
        expectOneAlert(alertsBefore, Shown::Warning, row.title(), row.text(name));
        EXPECT_EQ(openTransferRows(), 0);
        // Only the base version: the save never became a version, whether it went to a copy or to
        // the desktop.
        EXPECT_EQ(cloud->file(id)->versions.size(), 1u) << "no version of the save";
        if (row.copy) {
            EXPECT_EQ(copyContent(name), saved);
            // A save that became a copy leaves the desktop untouched.
            EXPECT_THAT(arrivedOnDesktop(desktopBefore), IsEmpty());
        } else {
            EXPECT_FALSE(copyContent(name));
            EXPECT_THAT(arrivedOnDesktop(desktopBefore), ElementsAre(saved));
            // Saved notices are checked only in the desktop branch.
            EXPECT_EQ(savedNoticesSince(noticesBefore), 0u);
        }
        cloud->clearFailures();
    }
}

TEST_F(UploadResultsTest, ARefusedFileInformationNamesTheFileOnlyWhenAuthorizationWasRefused) {
    struct Row {
        const char* code;
        std::vector<Failure> failures;
        // Selects the message: the authorization text naming the file, or the generic
        // copied-to-desktop text.
        bool authorization;
    };
    const Row rows[] = {
        {"2 unauthorized", {refusedTwice({.status = 401, .endpoint = "info"})}, true},
        {"2 unauthorized, the token cannot be refreshed",
         {{.status = 401, .endpoint = "info"}, {.status = 400, .code = "invalid_grant", .endpoint = "token"}}, true},
        {"2 forbidden", {{.status = 403, .code = "access_denied", .endpoint = "info"}}, true},
        {"1 not found", {{.status = 404, .endpoint = "info"}}, false},
        {"3 trashed", {{.status = 404, .code = "trashed", .endpoint = "info"}}, false},
        {"4 any other", {{.status = 502, .endpoint = "info"}}, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string name = "Info" + std::to_string(n++) + ".docx";
        const std::string saved = std::string("my save, ") + row.code;
        // n was already incremented when the name was built, so the first row (n 1) uses "folder",
        // the second "file", and so on alternately.
        const std::string id = downloaded(name, "base", n % 2 ? "folder" : "file");
        save(id, saved);
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t noticesBefore = posted->posted().size();
        const auto desktopBefore = desktop();
        for (const Failure& failure : row.failures) cloud->failNext(failure);

        upload(id);
        EXPECT_EQ(savedNoticesSince(noticesBefore), 0u);
        // Every refusal of the file information is an Error with the generic upload title, unlike
        // the Warnings of the upload calls.
        expectOneAlert(alertsBefore, Shown::Error, Messages::getGenericFileUploadErrorTitle(),
                       row.authorization ? Messages::getGetFileInfoAuthorizationExpiredErrorMessage(name)
                                         : Messages::getUploadFailedFileCopiedToDesktopErrorMessage());
        EXPECT_THAT(arrivedOnDesktop(desktopBefore), ElementsAre(saved));
        // The save did not reach the service; only the base version exists.
        EXPECT_EQ(cloud->file(id)->versions.size(), 1u);
        cloud->clearFailures();
    }
}

TEST_F(UploadResultsTest, AfterANewCopyTheTextsStillNameTheWorkingFile) {
    // Saves go to the copy "<name> (1).docx" once one was made; a refusal of a
    // later save names the file the user has open.
    struct Row {
        const char* refusal;
        Failure failure;
        Shown::Kind kind;
        Title title;
        NamedText text;
    };
    const Row rows[] = {
        {"file information", {.status = 403, .code = "access_denied", .endpoint = "info"}, Shown::Error,
         &Messages::getGenericFileUploadErrorTitle, &Messages::getGetFileInfoAuthorizationExpiredErrorMessage},
        {"new version of the copy", {.status = 400, .code = "bad_digest", .endpoint = "upload"}, Shown::Warning,
         &Messages::getFileUploadCorruptedErrorTitle, &Messages::getFileUploadCorruptedErrorMessage},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refusal);
        const std::string name = "Named" + std::to_string(n++) + ".docx";
        const std::string id = downloaded(name, "base");
        // The version added before the first save sends that save to the copy "Named<n> (1).docx".
        cloud->addVersion(id, "theirs");
        save(id, "first save");
        upload(id);
        // ASSERT stops the row here, because the second save is only meaningful once the copy
        // exists.
        ASSERT_EQ(copyContent(name), "first save");

        save(id, "second save", std::chrono::seconds(10));
        const std::size_t alertsBefore = alertsShown().size();
        const auto desktopBefore = desktop();
        cloud->failNext(row.failure);
        upload(id);
        // The text gets the working file's name, not the copy's name.
        expectOneAlert(alertsBefore, row.kind, row.title(), row.text(name));
        EXPECT_THAT(arrivedOnDesktop(desktopBefore), ElementsAre("second save"));
        // The refused second save left the copy with the first save.
        EXPECT_EQ(copyContent(name), "first save");
        cloud->clearFailures();
    }
}

TEST_F(UploadResultsTest, ADesktopThatCannotTakeTheCopyGivesOnlyTheGenericAlertAndKeepsTheSave) {
    // A second user, so the locked row can lock the file in someone else's name.
    const std::string other = cloud->addUser("Other", "other@nuv.example");
    enum Lands { Version, Copy, Desktop };
    struct Row {
        const char* handler;
        std::string scope;
        std::function<void(const std::string& id)> before;
        // Compared with the three checks after the retry: each row expects its save in exactly one
        // place.
        Lands retried;  // where the save lands when tried again with the desktop back
    };
    const Row rows[] = {
        {"file information", "folder",
         [&](const std::string&) { cloud->failNext({.status = 404, .endpoint = "info"}); },
         Version},
        {"new version", "folder", [&](const std::string&) { cloud->failNext({.status = 500, .endpoint = "upload"}); },
         Version},
        {"new version, file scope", "file",
         [&](const std::string&) { cloud->failNext({.status = 403, .code = "access_denied", .endpoint = "upload"}); },
         Version},
        {"new copy", "folder",
         [&](const std::string& id) {
             // A newer version sends the save to a new copy, and the refusal that follows then
             // makes the code fall back to the desktop.
             cloud->addVersion(id, "theirs");
             cloud->failNext({.status = 500, .endpoint = "upload"});
         },
         Copy},
        {"locked, file scope", "file", [&](const std::string& id) { cloud->lockFile(id, other); }, Desktop},
        {"changed, file scope", "file", [&](const std::string& id) { cloud->addVersion(id, "theirs"); }, Desktop},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handler);
        const std::string name = "Fallback" + std::to_string(n++) + ".docx";
        const std::string saved = std::string("my save, ") + row.handler;
        const std::string id = downloaded(name, "base", row.scope);
        save(id, saved);
        row.before(id);
        // Versions are counted after `before` ran, so the version it added counts as already
        // there.
        const std::size_t versionsBefore = cloud->file(id)->versions.size();
        const std::size_t alertsBefore = alertsShown().size();
        const std::size_t noticesBefore = posted->posted().size();
        // The desktop is broken after the snapshots, so the fallback to it fails during this
        // upload only.
        breakDesktop();

        upload(id);
        EXPECT_EQ(savedNoticesSince(noticesBefore), 0u);
        expectOneAlert(alertsBefore, Shown::Error, Messages::getGenericFileUploadErrorTitle(),
                       Messages::getGenericFileUploadErrorMessage());
        EXPECT_EQ(openTransferRows(), 0);
        // The failed fallback adds no version to the service.
        EXPECT_EQ(cloud->file(id)->versions.size(), versionsBefore);
        EXPECT_FALSE(copyContent(name));
        // The save stays in the working copy, so a later upload can send it again.
        EXPECT_EQ(contentOf(workingCopy(id)), saved) << "the save stays in the working copy";

        // The same save is tried again once the desktop is back, and lands.
        cloud->clearFailures();
        restoreDesktop();
        upload(id);
        // Each check compares two bools, so for the Copy row the current content must not be the
        // save, the copy must hold it and the desktop must not.
        EXPECT_EQ(currentContent(id) == saved, row.retried == Version);
        EXPECT_EQ(copyContent(name) == saved, row.retried == Copy);
        // An empty `before` lists every desktop file; restoreDesktop left the folder empty, so
        // only this retry's file is seen.
        EXPECT_EQ(arrivedOnDesktop({}) == std::vector<std::string>{saved}, row.retried == Desktop);
        // alertsBefore + 1 skips the generic alert of the first try; a retry that lands as a
        // version shows no alert, a copy or desktop landing shows one.
        EXPECT_EQ(alertsSince(alertsBefore + 1).size(), row.retried == Version ? 0u : 1u);
        // The desktop is emptied so the next row's empty-`before` check sees only its own file.
        std::filesystem::remove_all(ops.desktopFolder());
        std::filesystem::create_directories(ops.desktopFolder());
        // Ends the lock of the locked row; the other rows call it too.
        cloud->unlockFile(id);
    }
}

}  // namespace
}  // namespace nuv::testing
