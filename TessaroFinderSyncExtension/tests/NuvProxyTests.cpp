#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/tests/ExtensionFixture.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

class NuvProxyTest : public ExtensionTest {
protected:
    // A file opened through Nuv Edit: its working copy and the control
    // fields of a download. Returns the document's path.
    std::filesystem::path openedDocument(const std::string& name, const std::string& content, std::string* id) {
        *id = fileWithTokens(name, content);
        recordAs(*id, name, content);
        recordSharing(*id);
        return copyPath(*id, name);
    }

    struct Checked {
        CollabError error;
        std::shared_ptr<Progress> progress;
        std::shared_ptr<Answer<CollabError>> answers = std::make_shared<Answer<CollabError>>();
    };
    Checked check(const std::filesystem::path& document) {
        Checked checked;
        auto answers = checked.answers;
        checked.progress = proxy().fetchLatestRevisionForItemUrl(
            document, [answers](nlohmann::json map, CollabError error) {
                EXPECT_TRUE(map.is_object() && map.empty());
                answers->set(std::move(error));
            });
        return checked;
    }
};

TEST_F(NuvProxyTest, FileInformationIsAllOrNothing) {
    std::string id;
    const auto document = openedDocument("Deck.key", "v1", &id);
    cloud->addCollaboration(id, "c1");
    cloud->setAccessibleViaSharedLink(id, true);
    cloud->setCanUpload(id, false);
    const auto info = proxy().getFileInfo(document);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileProviderIdentifier, "com.nuv.edit");
    EXPECT_EQ(info->collabIds, std::set<std::string>{"c1"});
    EXPECT_EQ(info->isAccessibleViaSharedLink, "YES");
    EXPECT_EQ(info->canEditPermission, "NO");
    EXPECT_EQ(info->localSha1, sha1("v1"));
    EXPECT_EQ(info->documentIdentifier, id);
    EXPECT_EQ(info->ownerId, "owner-1");
    EXPECT_EQ(info->ownerName, "Ann Lee");
    EXPECT_EQ(info->userId, "user-1");
    EXPECT_EQ(info->sharedLink, "");

    // Each control field is required, even when both service requests succeed.
    for (const char* field : {kSHA1ControlFieldName, kOwnerIdControlFieldName, kOwnerNameControlFieldName,
                              kUserIdControlFieldName, kSharedLinkControlFieldName}) {
        SCOPED_TRACE(field);
        const std::optional<plist::Value> kept = ops.readControl(id, field);
        ops.deleteControl(id, field);
        cloud->clearRequests();
        EXPECT_FALSE(proxy().getFileInfo(document));
        EXPECT_EQ(cloud->requests().size(), 2u) << "collaborations and file information were asked for";
        ops.saveControl(id, field, *kept);
    }
    // A service failure gives nothing either.
    cloud->failNext({.status = 404, .code = "not_found", .endpoint = "collaborations"});
    EXPECT_FALSE(proxy().getFileInfo(document));
    cloud->failNext({.status = 403, .code = "access_denied", .endpoint = "info"});
    EXPECT_FALSE(proxy().getFileInfo(document));
    EXPECT_TRUE(proxy().getFileInfo(document));
    EXPECT_EQ(proxy().fileIdByfileDocumentURL(document), id);
}

TEST_F(NuvProxyTest, TheLatestRevisionTable) {
    struct Row {
        const char* name;
        std::function<void(const std::string& id)> setup;
        std::optional<std::pair<std::string, long>> error;
        std::string workingCopy;
        std::size_t contentRequests;
    };
    const Row rows[] = {
        {"current", [](const std::string&) {}, std::nullopt, "v1", 0},
        {"newer", [this](const std::string& id) { cloud->addVersion(id, "v2"); }, std::nullopt, "v2", 1},
        {"nothing recorded",
         [this](const std::string& id) {
             cloud->addVersion(id, "v2");
             ops.deleteControl(id, kSHA1ControlFieldName);
         },
         std::nullopt, "v2", 1},
        {"no SHA-1 from the service",
         [this](const std::string&) { cloud->failNext({.status = 404, .code = "not_found", .endpoint = "info"}); },
         std::pair<std::string, long>("test.extension", -1), "v1", 0},
        {"failed download",
         [this](const std::string& id) {
             cloud->addVersion(id, "v2");
             cloud->failNext({.status = 500, .endpoint = "content"});
         },
         std::pair<std::string, long>("downloadFileErrorDomain", -1), "v1", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string id;
        const auto document = openedDocument("Deck.key", "v1", &id);
        row.setup(id);
        cloud->clearRequests();
        Checked checked = check(document);
        EXPECT_EQ(checked.progress->totalUnitCount(), 2);
        const auto answer = checked.answers->wait();
        ASSERT_TRUE(answer) << "answered";
        const CollabError& error = *answer;
        if (row.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, row.error->first);
            EXPECT_EQ(error->code, row.error->second);
        } else {
            EXPECT_FALSE(error) << error->description();
        }
        EXPECT_EQ(checked.progress->completedUnitCount(), 2);
        EXPECT_EQ(contentOf(document), row.workingCopy);
        EXPECT_EQ(contentRequests(), row.contentRequests);
        proxy().waitForRevisionChecks();
        EXPECT_EQ(checked.answers->count(), 1u);
        EXPECT_TRUE(proxy().fileIdIsDownloadingMap().empty());
    }
}

TEST_F(NuvProxyTest, TwoChecksOfOneFileDownloadOnceAndAreBothAnswered) {
    std::string id;
    const auto document = openedDocument("Deck.key", "v1", &id);
    cloud->addVersion(id, "v2");
    cloud->setDownloadDuration(4s);
    cloud->clearRequests();

    Checked first = check(document);
    ASSERT_TRUE(eventually([&] { return contentRequests() > 0; }));
    EXPECT_EQ(proxy().fileIdIsDownloadingMap(), std::set<std::string>{id});
    Checked second = check(document);
    EXPECT_EQ(second.progress->completedUnitCount(), 1) << "1 of 2 while the other check downloads";
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    std::mutex seenMutex;
    second.progress->setObserver([&](std::int64_t completed, std::int64_t total) {
        std::lock_guard lock(seenMutex);
        seen.emplace_back(completed, total);
    });

    const auto a = first.answers->wait();
    const auto b = second.answers->wait();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(*a);
    EXPECT_FALSE(*b);
    proxy().waitForRevisionChecks();
    EXPECT_EQ(contentRequests(), 1u);
    EXPECT_EQ(first.answers->count(), 1u);
    EXPECT_EQ(second.answers->count(), 1u);
    EXPECT_EQ(second.progress->completedUnitCount(), 2);
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
    EXPECT_EQ(contentOf(document), "v2");

    // A check made once the download is over runs again, and finds it current.
    cloud->setDownloadDuration(0ms);
    Checked third = check(document);
    const auto c = third.answers->wait();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    EXPECT_EQ(contentRequests(), 1u);
}

TEST_F(NuvProxyTest, TokensAndOptInStatusAreForwarded) {
    std::string id;
    const auto document = openedDocument("Deck.key", "v1", &id);
    cloud->setOptInStatus(id, true, true, "https://app.nuv.example/privacy");
    const auto status = proxy().getCollabOptInStatusForPath(document, id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->userOptURL(), "https://app.nuv.example/privacy");
    EXPECT_FALSE(proxy().getCollabOptInStatusForPath(document, std::nullopt));

    Error error;
    const auto answer = proxy().getCollabAccessToken(document, cloud->options().exchangeGrantType, "prod", &error);
    ASSERT_TRUE(answer) << error.description();
    EXPECT_TRUE((*answer)[kCollabAccessTokenKey].is_string());
    EXPECT_EQ((*answer)[kCollabTokenExpiresInKey], 3600);

    ops.deleteControl(id, kAccessTokenControlFieldName);
    keychain->deleteGenericPassword({kKeychainServiceControlFieldName, NUVLocalFileOperations::keychainIdFromFileId(id),
                                     kSharedKeychainGroupName});
    EXPECT_FALSE(proxy().getCollabAccessToken(document, cloud->options().exchangeGrantType, "prod", &error));
    EXPECT_EQ(error.domain, "AuthenticationErrorDomain");
    EXPECT_EQ(error.code, 30);

}

}  // namespace
}  // namespace nuv::testing
