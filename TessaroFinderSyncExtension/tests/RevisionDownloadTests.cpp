#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Lirvane/Denylist.h"
#include "Lirvane/Messages.h"
#include "Lirvane/tests/DocumentFolders.h"
#include "Lirvane/tests/WriterProcess.h"
#include "TessaroFinderSyncExtension/tests/ExtensionFixture.h"
#include "platform/linux/GioDefaultApplications.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/ProcessStatus.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

class RevisionDownloadTest : public ExtensionTest {
protected:
    // A file answer of the service, as the stand-in is told to give it once.
    void answerInfoOnce(const std::string& id, nlohmann::json info) {
        info["id"] = id;
        cloud->failNext({.status = 200, .body = info.dump(), .endpoint = "info"});
    }
    nlohmann::json infoOf(const std::string& id) {
        const auto file = *cloud->file(id);
        return {{"name", file.name},
                {"sha1", file.versions.back().sha1},
                {"file_version", {{"type", "file_version"}, {"id", file.versions.back().id}}},
                {"owned_by", {{"id", file.ownerId}, {"name", "Ann Lee"}, {"login", "ann@example.com"}}}};
    }
    void dropTokens(const std::string& id) {
        ASSERT_TRUE(keychain->deleteGenericPassword({kKeychainServiceControlFieldName,
                                                     NUVLocalFileOperations::keychainIdFromFileId(id),
                                                     kSharedKeychainGroupName}));
    }
};

TEST_F(RevisionDownloadTest, TheRevisionDownloadTable) {
    struct Row {
        const char* name;
        std::function<void(const std::string& id)> setup;
        bool succeeds;
        std::string workingCopy;             // the working copy's content afterwards
        std::string recorded;                // the content whose SHA-1 is recorded afterwards
        bool filtered;                       // the filter holds the new revision, dated
        std::vector<std::string> desktop;    // what the desktop holds afterwards
        std::size_t notices;                 // opening notices
        std::size_t contentRequests;
        // Run once the content transfer has begun.
        std::function<void(const std::string& id)> during;
    };
    const auto path = [this](const std::string& id) { return copyPath(id, "Deck.key"); };
    const auto write = [path](const std::string& id, const std::string& content) {
        std::ofstream(path(id), std::ios::binary | std::ios::trunc) << content;
    };
    const auto badInfo = [this](nlohmann::json change) {
        return [this, change](const std::string& id) {
            nlohmann::json info = this->infoOf(id);
            info.merge_patch(change);
            this->answerInfoOnce(id, info);
        };
    };
    // A host the service's content answer may redirect to.
    using Reply = LoopbackHttpServer::Reply;
    LoopbackHttpServer elsewhere([](const auto&) { return Reply{404}; });
    const auto redirectElsewhere = [this, &elsewhere](Reply reply) {
        return [this, &elsewhere, reply](const std::string&) {
            elsewhere.setHandler([reply](const auto&) { return reply; });
            this->cloud->failNext({.status = 302, .noBody = true, .location = elsewhere.url("/content"),
                                   .endpoint = "content"});
        };
    };
    Reply endless;
    endless.announceLength = false;
    endless.patternLength = std::uint64_t{64} << 20;
    const auto compressed = [](std::string body) {
        Reply reply;
        reply.gzip = true;
        reply.body = std::move(body);
        return reply;
    };
    const Row rows[] = {
        {"absent", [this](const std::string& id) { removeDocumentFolderByFileId(this->ops, id); }, true, "v2", "v2", true, {}, 1,
         1},
        {"same SHA-1", [this, write](const std::string& id) { write(id, "v2"), this->recordAs(id, "Deck.key", "v2"); }, true,
         "v2", "v2", false, {}, 1, 0},
        {"outdated", [](const std::string&) {}, true, "v2", "v2", true, {}, 1, 1},
        {"edited", [this, write](const std::string& id) { write(id, "my edits"); }, true, "v2", "v2", true, {"my edits"},
         1, 1},
        {"desktop copy failing",
         [this, write](const std::string& id) {
             write(id, "my edits");
             std::filesystem::create_directories(this->ops.desktopFolder().parent_path());
             std::ofstream(this->ops.desktopFolder()) << "not a folder";
         },
         false, "my edits", "v1", false, {}, 1, 0},
        {"SHA-1 mismatch",
         [this](const std::string&) { this->cloud->failNext({.status = 200, .body = "vX", .endpoint = "content"}); }, false,
         "v1", "v1", false, {}, 1, 1},
        {"name climbing out", badInfo({{"name", ".."}}), false, "v1", "v1", false, {}, 0, 0},
        {"name with a folder", badInfo({{"name", "a/Deck.key"}}), false, "v1", "v1", false, {}, 0, 0},
        {"empty name", badInfo({{"name", ""}}), false, "v1", "v1", false, {}, 0, 0},
        {"name not a text", badInfo({{"name", 7}}), false, "v1", "v1", false, {}, 0, 0},
        {"deny-listed name", badInfo({{"name", "Deck.exe"}}), false, "v1", "v1", false, {}, 0, 0},
        {"deny-listed dot-file", badInfo({{"name", ".exe"}}), false, "v1", "v1", false, {}, 0, 0},
        {"no SHA-1", badInfo({{"sha1", nullptr}}), false, "v1", "v1", false, {}, 0, 0},
        {"no version id", badInfo({{"file_version", nullptr}}), true, "v2", "v2", true, {}, 1, 1},
        {"no token", [this](const std::string& id) { this->dropTokens(id); }, false, "v1", "v1", false, {}, 0, 0},
        {"404", [this](const std::string&) { this->cloud->failNext({.status = 404, .code = "not_found", .endpoint = "content"}); },
         false, "v1", "v1", false, {}, 1, 1},
        {"500", [this](const std::string&) { this->cloud->failNext({.status = 500, .endpoint = "content"}); }, false, "v1", "v1",
         false, {}, 1, 1},
        {"failing write",
         [this, path](const std::string& id) {
             // A folder with content stands where the file would go; no
             // recorded name, so nothing goes to the desktop first.
             std::filesystem::remove(path(id));
             std::filesystem::create_directories(path(id) / "inside");
             this->ops.deleteControl(id, kFileNameControlFieldName);
             this->ops.addSha1FilterToControl(id, "earlier", std::nullopt);
         },
         false, "", "v1", false, {}, 1, 1},
        {"announcing more than its size",
         [this](const std::string&) {
             this->cloud->failNext({.status = 200, .body = "v2 and a great deal more", .endpoint = "content"});
         },
         false, "v1", "v1", false, {}, 1, 1},
        {"endless, elsewhere", redirectElsewhere(endless), false, "v1", "v1", false, {}, 1, 1},
        {"compressed, longer once decoded", redirectElsewhere(compressed(std::string(1 << 20, 'x'))), false, "v1",
         "v1", false, {}, 1, 1},
        {"compressed, announced longer than the file", redirectElsewhere(compressed("v2")),
         true, "v2", "v2", true, {}, 1, 1},
        // The other host sends the download back to the service, which then
        // gets no authorisation from the file and refuses it.
        {"elsewhere, and back to the service",
         [this, &elsewhere](const std::string&) {
             elsewhere.setHandler([this](const auto&) {
                 const auto requests = this->cloud->requests();
                 return Reply{302, {{"Location", this->cloud->origin() + requests.back().target}}, ""};
             });
             this->cloud->failNext({.status = 302, .noBody = true, .location = elsewhere.url("/content"),
                                    .endpoint = "content"});
         },
         false, "v1", "v1", false, {}, 1, 2},
        {"no size", badInfo({{"size", nullptr}}), true, "v2", "v2", true, {}, 1, 1},
        // The service renamed the file to a name that holds what was never
        // sent (a "Save As"): it goes to the desktop before the revision
        // takes its place.
        {"an unsent file at the new name",
         [this, write](const std::string& id) {
             this->recordAs(id, "Old.key", "v1");
             write(id, "saved as");
         },
         true, "v2", "v2", true, {"saved as"}, 1, 1},
        {"save during the transfer", [this](const std::string&) { this->cloud->setDownloadDuration(4s); }, true, "v2", "v2",
         true, {"saved meanwhile"}, 1, 1,
         [this, write](const std::string& id) { write(id, "saved meanwhile"); }},
    };

    auto recording = std::make_shared<SinkRecordingHttpClient>(http);
    http = recording;
    // Every row starts after a save of the working copy went to the desktop:
    // once a revision is the working copy, its saves go to the service again.
    plist::Dictionary desktopAlert;
    desktopAlert["title"] = plist::Value(std::string("Saved to your desktop"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = fileWithTokens("Deck.key", "v1");
        recordAs(id, "Deck.key", "v1");
        ops.saveControl(id, kDesktopSavesControlFieldName, plist::Value(desktopAlert));
        cloud->addVersion(id, "v2");
        row.setup(id);
        markNotices();
        cloud->clearRequests();
        const std::size_t streamedBefore = recording->streamed().size();

        Error error;
        bool succeeded = false;
        if (row.during) {
            std::thread download([&] { succeeded = extensionOperations()->downloadFile(id, true, &error); });
            ASSERT_TRUE(eventually([&] { return contentRequests() > 0; }));
            std::this_thread::sleep_for(200ms);
            row.during(id);
            download.join();
            cloud->setDownloadDuration(0ms);
        } else {
            succeeded = extensionOperations()->downloadFile(id, true, &error);
        }

        EXPECT_EQ(succeeded, row.succeeds);
        if (row.succeeds) {
            EXPECT_TRUE(error.domain.empty()) << error.description();
        } else {
            EXPECT_EQ(error.domain, kDownloadFileErrorDomain);
            EXPECT_EQ(error.code, -1);
        }
        if (!row.workingCopy.empty()) {
            EXPECT_EQ(contentOf(path(id)), row.workingCopy);
        }
        EXPECT_EQ(text(id, kSHA1ControlFieldName), sha1(row.recorded));
        EXPECT_EQ(ops.readControl(id, kDesktopSavesControlFieldName).has_value(), !row.filtered)
            << "saves go to the desktop until a revision takes the working copy's place";
        const std::optional<Filter> entry = filter(id);
        if (row.filtered) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->sha1, sha1("v2"));
            ASSERT_TRUE(entry->date) << "the entry carries the written file's date";
            const auto modified = *itemModificationDate(path(id));
            EXPECT_LT(std::chrono::abs(modified - *entry->date), 1s);
            EXPECT_EQ(text(id, kFileNameControlFieldName), "Deck.key");
            EXPECT_EQ(text(id, kUserIdControlFieldName), cloud->defaultUserId());
            EXPECT_TRUE(text(id, kUserLoginFieldName));
            EXPECT_EQ(text(id, kOwnerIdControlFieldName), cloud->file(id)->ownerId);
            EXPECT_TRUE(text(id, kOwnerNameControlFieldName));
        } else if (std::string(row.name) == "failing write") {
            ASSERT_TRUE(entry) << "the earlier filter is put back";
            EXPECT_EQ(entry->sha1, "earlier");
        } else if (std::string(row.name) != "same SHA-1") {
            EXPECT_FALSE(entry && entry->sha1 == sha1("v2"));
        }
        std::vector<std::string> desktop;
        std::error_code ec;
        if (std::filesystem::is_directory(ops.desktopFolder(), ec)) {
            for (const auto& e : std::filesystem::directory_iterator(ops.desktopFolder())) {
                desktop.push_back(contentOf(e.path()));
            }
        }
        EXPECT_EQ(desktop, row.desktop);
        const std::vector<std::string> notices = noticeTitles();
        EXPECT_EQ(notices.size(), row.notices);
        for (const std::string& title : notices) EXPECT_EQ(title, Messages::getOpeningFileNotificationTitle());
        EXPECT_EQ(contentRequests(), row.contentRequests);
        for (const auto& r : cloud->requests()) {
            if (r.endpoint != "content") continue;
            const bool versioned = r.target.find("&version=") != std::string::npos;
            EXPECT_EQ(versioned, std::string(row.name) != "no version id") << r.target;
        }
        EXPECT_TRUE(opened.empty()) << "a revision is never opened";
        const std::vector<std::int64_t> streamed = recording->streamed();
        for (std::size_t i = streamedBefore; i < streamed.size(); ++i) {
            EXPECT_LE(streamed[i], 2) << "no more than the revision's two bytes were written";
        }

        std::filesystem::remove_all(ops.desktopFolder());
    }
}

// A revision never takes the place of a working copy that a program holds
// open for writing: the download fails and the working copy stays, the very
// file the program writes to, with the filter as it was. A program that only
// reads does not keep the revision out.
TEST_F(RevisionDownloadTest, ARevisionNeverTakesThePlaceOfAWorkingCopyOpenForWriting) {
    for (const int flags : {O_RDWR, O_RDONLY}) {
        SCOPED_TRACE(flags == O_RDWR ? "open for writing" : "open for reading only");
        const std::string id = fileWithTokens("Deck.key", "v1");
        recordAs(id, "Deck.key", "v1");
        cloud->addVersion(id, "v2");
        ops.addSha1FilterToControl(id, "earlier", std::nullopt);
        const auto path = copyPath(id, "Deck.key");
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ProgramHoldingFile program(path, flags);
        Error error;
        const bool succeeded = extensionOperations()->downloadFile(id, true, &error);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_TRUE(program.close());
        if (flags == O_RDONLY) {
            EXPECT_TRUE(succeeded) << error.description();
            EXPECT_EQ(contentOf(path), "v2");
            continue;
        }
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(error.domain, kDownloadFileErrorDomain);
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_EQ(contentOf(path), "v1");
        EXPECT_EQ(text(id, kSHA1ControlFieldName), sha1("v1"));
        const std::optional<Filter> entry = filter(id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->sha1, "earlier");
        std::vector<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
            entries.push_back(e.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{"Deck.key"}) << "no staging file or old copy is left";
    }
}

// The program's own check, on the shared MIME database: a revision is judged
// by its extension and by every content type a pattern gives its whole name,
// as every download and open is.
TEST_F(RevisionDownloadTest, RevisionsOfRefusedTypesAreRefusedUnderAnyOfTheirExtensions) {
    Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
    EditingServices services = extensionEditing();
    services.isRefusedFileName = &Denylist::isRefusedFileName;
    const struct {
        const char* name;
        bool refused;
    } cases[] = {{"Plan.kdelnk", true}, {"app.xdgapp", true}, {"run.py3", true}, {"libx.so.1", true},
                 {"Report.docx", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fileWithTokens(c.name, "v1");
        removeDocumentFolderByFileId(ops, id);
        cloud->clearRequests();
        Error error;
        EXPECT_EQ(std::make_shared<NUVRemoteFileOperations>(services)->downloadFile(id, true, &error), !c.refused);
        EXPECT_EQ(contentRequests(), c.refused ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(copyPath(id, c.name)), !c.refused);
    }
}

TEST_F(RevisionDownloadTest, TheContentRequestCarriesTheVersionAndTheFilesOwnAuthorisation) {
    const std::string id = fileWithTokens("Deck.key", "v1");
    recordAs(id, "Deck.key", "v1");
    const std::string version = cloud->addVersion(id, "v2");
    const std::string copy = cloud->addFile("Deck (1).key", "copy");
    // A new copy recorded by an earlier conflict: the file information
    // addresses it with the file's own token, and a download forgets it.
    ops.saveControl(id, kNewFileIdControlFieldName, plist::Value(copy));
    auto operations = extensionOperations();
    EXPECT_EQ(operations->getLatestSha1(id), sha1("copy"));
    ops.saveControl(id, kNewFileNameControlFieldName, plist::Value(std::string("Deck (1).key")));

    Error error;
    ASSERT_TRUE(operations->downloadFile(id, true, &error)) << error.description();
    EXPECT_FALSE(text(id, kNewFileIdControlFieldName));
    EXPECT_FALSE(text(id, kNewFileNameControlFieldName));
    bool sawContent = false;
    for (const auto& r : cloud->requests()) {
        if (r.endpoint != "content") continue;
        sawContent = true;
        EXPECT_THAT(r.target, ::testing::EndsWith("/files/" + id +
                                                  "/content?fields=id,name,sha1,size,parent,lock,file_version,owned_by"
                                                  "&version=" + version));
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        EXPECT_EQ(r.header("Accept"), "*.*");
        EXPECT_EQ(r.header("Accept-Charset"), "utf-8");
        EXPECT_TRUE(r.header("User-Agent"));
    }
    EXPECT_TRUE(sawContent);
}

// The revision reaches the working copy as it arrives: the process's peak
// memory stays far below the revision's size.
TEST_F(RevisionDownloadTest, ARevisionIsWrittenAsItArrivesNotHeldInMemory) {
    const std::string id = fileWithTokens("Deck.key", "v1");
    recordAs(id, "Deck.key", "v1");
    constexpr std::size_t size = 40u << 20;
    std::string expected;
    {
        std::string revision(size, '\0');
        for (std::size_t i = 0; i < size; ++i) revision[i] = static_cast<char>(i * 2654435761u >> 24);
        expected = sha1(revision);
        cloud->addVersion(id, revision);
    }
    auto operations = extensionOperations();
    resetPeakResident();
    const long before = processStatusKiB(0, "VmHWM");
    ASSERT_GT(before, 0);
    Error error;
    ASSERT_TRUE(operations->downloadFile(id, true, &error)) << error.description();
    const long grown = processStatusKiB(0, "VmHWM") - before;
    EXPECT_LT(grown, 12 * 1024) << "the peak grew by " << grown << " KiB for a revision of " << (size >> 10) << " KiB";
    EXPECT_EQ(NUVLocalFileOperations::calculateSHA1ofFile(copyPath(id, "Deck.key")), expected);
    EXPECT_EQ(text(id, kSHA1ControlFieldName), expected);
    EXPECT_EQ(std::filesystem::status(copyPath(id, "Deck.key")).permissions(), std::filesystem::perms(0600));
}

TEST_F(RevisionDownloadTest, UrlsAreGoldenAndEncodeTheirValues) {
    const NUVAppConfig config(plist::Dictionary{{"contentBaseURL", "https://api.nuv.example/2.0/"}}, Deployment());
    EXPECT_EQ(NUVRemoteFileOperations::downloadURLForFile(config, "12345", std::string("987"))->absoluteString(),
              "https://api.nuv.example/2.0/files/12345/content?fields=id,name,sha1,size,parent,lock,file_version,owned_by"
              "&version=987");
    EXPECT_EQ(NUVRemoteFileOperations::downloadURLForFile(config, "12 3/..", std::string("v 1&x=2"))->absoluteString(),
              "https://api.nuv.example/2.0/files/12%203%2F../content?fields=id,name,sha1,size,parent,lock,file_version,"
              "owned_by&version=v%201%26x%3D2");
    EXPECT_EQ(NUVRemoteFileOperations::downloadURLForFile(config, "12345", std::nullopt)->absoluteString(),
              "https://api.nuv.example/2.0/files/12345/content?fields=id,name,sha1,size,parent,lock,file_version,owned_by");
    EXPECT_EQ(NUVRemoteFileOperations::getInfoURLForFile(config, "12345")->absoluteString(),
              "https://api.nuv.example/2.0/files/12345?fields=id,name,sha1,size,parent,lock,file_version,owned_by");
    EXPECT_EQ(NUVRemoteFileOperations::currentUserURL(config)->absoluteString(),
              "https://api.nuv.example/2.0/users/me");
}

TEST_F(RevisionDownloadTest, WaitingForTheNetworkPostsOneFixedNotice) {
    const std::string id = fileWithTokens("Deck.key", "v1");
    recordAs(id, "Deck.key", "v1");
    cloud->addVersion(id, "v2");
    markNotices();
    // Two probes get no answer within their two seconds.
    cloud->failNext({.endpoint = "check", .count = 2, .stall = true, .stallFor = 3s});
    Error error;
    ASSERT_TRUE(extensionOperations()->downloadFile(id, true, &error)) << error.description();
    const auto notices = this->notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].title, Messages::getNoConnectionErrorTitle());
    EXPECT_EQ(notices[0].body, "Your file could not be downloaded, because you are not connected to the internet.");
    EXPECT_EQ(notices[1].title, Messages::getOpeningFileNotificationTitle());
}

TEST_F(RevisionDownloadTest, FileInformationKeepsTextsAndDropsWhatIsNotOne) {
    const auto info = NUVRemoteFileOperations::parseFileInfoJSON(R"({
        "id": "7", "name": "Deck.key", "sha1": null, "size": 40, "parent": {"id": "0"},
        "lock": {"created_by": {"login": "bo@example.com"}},
        "file_version": {"type": "file_version", "id": 5, "sha1": "ab"},
        "owned_by": {"id": "9", "name": "Ann Lee", "login": "ann@example.com"}, "extra": [1]})");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, nlohmann::json::parse(R"({
        "id": "7", "name": "Deck.key", "size": 40, "parent_id": "0", "lock_owner": "bo@example.com",
        "file_version": {"type": "file_version", "sha1": "ab"},
        "owned_by": {"id": "9", "name": "Ann Lee", "login": "ann@example.com"}})"));
    EXPECT_FALSE(NUVRemoteFileOperations::parseFileInfoJSON("[1]"));
    EXPECT_FALSE(NUVRemoteFileOperations::parseFileInfoJSON("{"));
    // Only a whole number of bytes is a size.
    for (const char* size : {"-1", "40.5", "\"40\"", "true", "null"}) {
        const auto sizeless = NUVRemoteFileOperations::parseFileInfoJSON(std::string(R"({"size": )") + size + "}");
        ASSERT_TRUE(sizeless) << size;
        EXPECT_EQ(*sizeless, nlohmann::json::object()) << size;
    }
    const auto lockless = NUVRemoteFileOperations::parseFileInfoJSON(R"({"lock": null, "parent": null})");
    ASSERT_TRUE(lockless);
    EXPECT_EQ(*lockless, nlohmann::json::object());
    EXPECT_EQ(*NUVRemoteFileOperations::parseUserInfoJSON(R"({"login": "ann", "id": "9"})"),
              nlohmann::json::parse(R"({"userLogin": "ann", "id": "9"})"));
}

TEST_F(RevisionDownloadTest, CollaborationLookUpsAndTheirNamedFailures) {
    const std::string id = fileWithTokens("Deck.key", "v1");
    auto operations = extensionOperations();
    EXPECT_EQ(operations->getSetofCollabIds(id), std::set<std::string>{});
    cloud->addCollaboration(id, "c1");
    cloud->addCollaboration(id, "c2");
    EXPECT_EQ(operations->getSetofCollabIds(id), (std::set<std::string>{"c1", "c2"}));

    cloud->failNext({.status = 500, .endpoint = "collaborations", .count = 3});
    try {
        operations->getSetofCollabIds(id);
        ADD_FAILURE() << "no exception";
    } catch (const NUVOperationException& e) {
        EXPECT_EQ(e.name(), "get Set of collab Ids request not successful");
        EXPECT_EQ(e.reason(), "1");
    }
    cloud->failNext({.status = 404, .code = "not_found", .endpoint = "info", .count = 3});
    try {
        operations->getRemoteFileInfo(id);
        ADD_FAILURE() << "no exception";
    } catch (const NUVOperationException& e) {
        EXPECT_EQ(e.name(), "getRemoteFileInfo request not successful");
        EXPECT_EQ(e.reason(), "1");
    }
    cloud->clearFailures();
    cloud->failNext({.status = 403, .code = "access_denied_insufficient_permissions", .endpoint = "optin"});
    EXPECT_FALSE(operations->getCollaborationOptInStatus(id));
    cloud->setOptInStatus(id, true, false, "https://app.nuv.example/optin");
    auto status = operations->getCollaborationOptInStatus(id);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ownerOptInStatus());
    EXPECT_EQ(status->userOptURL(), "https://app.nuv.example/optin");
}

}  // namespace
}  // namespace nuv::testing
