// The principal class against the cloud stand-in: attribute answers and
// item refusals, service calls only while a document is unshared, the run
// counter, and endpoints reused, invalidated and dropped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/FinderSync.h"
#include "TessaroFinderSyncExtension/WorkQueue.h"
#include "TessaroFinderSyncExtension/tests/ExtensionFixture.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class FinderSyncTest : public ExtensionTest {
protected:
    void TearDown() override {
        finderSync_.reset();
        queue->waitIdle();
        ExtensionTest::TearDown();
    }

    FinderSync& finderSync() {
        if (!finderSync_) {
            FinderSyncOptions options;
            options.monitoredFolder = monitored();
            options.nuvProxy = sharedProxy();
            options.collabFileOptions.queue = queue;
            options.collabFileOptions.grantType = cloud->options().exchangeGrantType;
            options.collabFileOptions.appUrl = "https://app.nuv.example";
            options.collabFileOptions.errorDomain = "test.extension";
            options.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
            finderSync_ = std::make_shared<FinderSync>(options);
        }
        return *finderSync_;
    }
    fs::path monitored() const { return folders->applicationSupport() / "Nuv" / "Nuv Edit"; }

    // A document opened through Nuv Edit, its record holding owner and user.
    fs::path opened(const std::string& name, std::string* id, const std::string& ownerId = "owner-1",
                    const std::string& userId = "user-1") {
        *id = fileWithTokens(name, "v1");
        recordAs(*id, name, "v1");
        recordSharing(*id);
        ops.saveControl(*id, kOwnerIdControlFieldName, plist::Value(ownerId));
        ops.saveControl(*id, kUserIdControlFieldName, plist::Value(userId));
        return copyPath(*id, name);
    }

    std::size_t serviceCalls() {
        std::size_t n = 0;
        for (const auto& r : cloud->requests()) n += r.endpoint == "info" || r.endpoint == "collaborations";
        return n;
    }

    Json values(const fs::path& item, const std::vector<std::string>& keys = allAttributeKeys()) {
        std::string refusal;
        auto answer = finderSync().valuesForAttributes(keys, item.string(), &refusal);
        EXPECT_TRUE(answer) << refusal;
        return answer.value_or(Json());
    }

    std::shared_ptr<WorkQueue> queue = std::make_shared<WorkQueue>(2);
    std::atomic<std::int64_t> ms{1'000'000};
    std::shared_ptr<FinderSync> finderSync_;
};

const Json kDefaults{{"NSURLIsUbiquitousItemKey", true},
                     {"NSURLUbiquitousItemHasUnresolvedConflictsKey", false},
                     {"NSURLUbiquitousItemDownloadingStatusKey", "NSURLUbiquitousItemDownloadingStatusCurrent"},
                     {"NSURLUbiquitousSharedItemPermissionsKey", "NSURLUbiquitousSharedItemPermissionsReadWrite"}};

Json withDefaults(Json values) {
    for (const auto& [key, value] : kDefaults.items()) values[key] = value;
    return values;
}

TEST_F(FinderSyncTest, AttributesOfItemsAndRefusals) {
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "x.key") << "x";
    struct Row {
        const char* name;
        std::function<fs::path()> item;
        std::vector<std::string> keys;
        Json expected;        // the values, or null for a refusal
        std::string refusal;  // a part of the reason
    };
    std::string id;
    const Row rows[] = {
        {"KEY in upper case, owner is the user",
         [&] { return opened("Deck.KEY", &id, "u-7", "u-7"); }, allAttributeKeys(),
         withDefaults({{"NSURLDocumentIdentifierKey", "ID"},
                       {"NSURLUbiquitousItemIsSharedKey", false},
                       {"NSURLUbiquitousSharedItemCurrentUserRoleKey", "NSURLUbiquitousSharedItemRoleOwner"},
                       {"NSURLUbiquitousSharedItemCurrentUserPermissionsKey",
                        "NSURLUbiquitousSharedItemPermissionsReadWrite"},
                       {"NSURLUbiquitousSharedItemOwnerNameComponentsKey",
                        {{"givenName", "Ann"}, {"familyName", "Lee"}}}})},
        {"pages, owner another user, no edit permission",
         [&] {
             auto path = opened("Notes.pages", &id, "u-1", "u-2");
             cloud->setCanUpload(id, false);
             return path;
         },
         allAttributeKeys(),
         withDefaults({{"NSURLDocumentIdentifierKey", "ID"},
                       {"NSURLUbiquitousItemIsSharedKey", false},
                       {"NSURLUbiquitousSharedItemCurrentUserRoleKey", "NSURLUbiquitousSharedItemRoleParticipant"},
                       {"NSURLUbiquitousSharedItemCurrentUserPermissionsKey",
                        "NSURLUbiquitousSharedItemPermissionsReadOnly"},
                       {"NSURLUbiquitousSharedItemOwnerNameComponentsKey",
                        {{"givenName", "Ann"}, {"familyName", "Lee"}}}})},
        {"numbers without an owner id: no file information",
         [&] {
             auto path = opened("Sums.numbers", &id);
             ops.deleteControl(id, kOwnerIdControlFieldName);
             return path;
         },
         allAttributeKeys(),
         withDefaults({{"NSURLUbiquitousItemIsSharedKey", false},
                       {"NSURLUbiquitousSharedItemCurrentUserRoleKey", "NSURLUbiquitousSharedItemRoleParticipant"},
                       {"NSURLUbiquitousSharedItemCurrentUserPermissionsKey",
                        "NSURLUbiquitousSharedItemPermissionsReadOnly"},
                       {"NSURLUbiquitousSharedItemOwnerNameComponentsKey", Json::object()}})},
        {"docx: only the defaults asked for",
         [&] { return opened("Report.docx", &id); },
         {"NSURLIsUbiquitousItemKey", "NSURLUbiquitousItemIsSharedKey", "NSURLUbiquitousItemDownloadingStatusKey",
          "NSURLDocumentIdentifierKey"},
         {{"NSURLIsUbiquitousItemKey", true},
          {"NSURLUbiquitousItemDownloadingStatusKey", "NSURLUbiquitousItemDownloadingStatusCurrent"}}},
        {"key outside a file-id folder: defaults",
         [&] {
             fs::create_directories(monitored());
             std::ofstream(monitored() / "Loose.key") << "x";
             return monitored() / "Loose.key";
         },
         {"NSURLIsUbiquitousItemKey", "NSURLDocumentIdentifierKey"}, {{"NSURLIsUbiquitousItemKey", true}}},
        {"relative path", [] { return fs::path("Nuv/Nuv Edit/Documents/1/a.key"); }, {}, nullptr, "absolute"},
        {"NUL", [&] { return fs::path(monitored().string() + std::string("/a\0b.key", 8)); }, {}, nullptr, "NUL"},
        {"\"..\" climbing out", [&] { return monitored() / "Documents" / ".." / fs::relative(outside, monitored()) / "x.key"; },
         {}, nullptr, "working folder"},
        {"folder symlinked outside",
         [&] {
             fs::create_directories(monitored() / "Documents");
             fs::create_directory_symlink(outside, monitored() / "Documents" / "999");
             return monitored() / "Documents" / "999" / "x.key";
         },
         {}, nullptr, "working folder"},
        {"a folder that does not exist", [&] { return monitored() / "Documents" / "nope" / "x.key"; }, {}, nullptr,
         "folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        id.clear();
        const fs::path item = row.item();
        std::string refusal;
        auto answer = finderSync().valuesForAttributes(row.keys, item.string(), &refusal);
        if (row.expected.is_null()) {
            EXPECT_FALSE(answer);
            EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
            EXPECT_FALSE(finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName, item.string(),
                                                                         &refusal));
            continue;
        }
        ASSERT_TRUE(answer) << refusal;
        Json expected = row.expected;
        if (expected.contains("NSURLDocumentIdentifierKey")) expected["NSURLDocumentIdentifierKey"] = id;
        EXPECT_EQ(*answer, expected);
    }
}

TEST_F(FinderSyncTest, SharedDocumentsAreAskedAboutOnceUnsharedOnesEveryTime) {
    std::string sharedId, plainId;
    const fs::path shared = opened("Shared.key", &sharedId);
    cloud->addCollaboration(sharedId, "c-1");
    const fs::path plain = opened("Plain.key", &plainId);
    cloud->clearRequests();

    EXPECT_EQ(values(shared)["NSURLUbiquitousItemIsSharedKey"], true);
    const std::size_t first = serviceCalls();
    EXPECT_GT(first, 0u);
    EXPECT_EQ(values(shared)["NSURLUbiquitousItemIsSharedKey"], true);
    EXPECT_EQ(serviceCalls(), first);

    cloud->clearRequests();
    EXPECT_EQ(values(plain)["NSURLUbiquitousItemIsSharedKey"], false);
    const std::size_t once = serviceCalls();
    EXPECT_GT(once, 0u);
    // Found shared by link meanwhile: the next query sees it.
    cloud->setAccessibleViaSharedLink(plainId, true);
    EXPECT_EQ(values(plain)["NSURLUbiquitousItemIsSharedKey"], true);
    EXPECT_EQ(serviceCalls(), 2 * once);
    EXPECT_EQ(finderSync().collabFiles().size(), 2u);
}

TEST_F(FinderSyncTest, EveryAttributeQueryCountsARun) {
    std::string id;
    const fs::path item = opened("Deck.key", &id);
    UserDefaults defaults = UserDefaults::standard();
    EXPECT_FALSE(defaults.object("runCount"));
    values(item, {"NSURLIsUbiquitousItemKey"});
    EXPECT_EQ(defaults.integer("runCount"), 1);
    values(item, {"NSURLIsUbiquitousItemKey"});
    EXPECT_EQ(defaults.integer("runCount"), 2);
    // A refused item is no run.
    std::string refusal;
    finderSync().valuesForAttributes({"NSURLIsUbiquitousItemKey"}, "relative.key", &refusal);
    EXPECT_EQ(defaults.integer("runCount"), 2);
}

TEST_F(FinderSyncTest, StartUpDebugLinesNameTheBundleAndTheMonitoredFolder) {
    const auto level = NVLog::sharedLog().generalLogLevel();
    NVLog::sharedLog().setGeneralLogLevel(15);  // debug lines included
    auto sink = std::make_shared<CapturingSink>();
    LogFacility::shared().addSink(sink);
    Platform::setFolders(folders);
    FinderSyncOptions options;  // the monitored folder found from the home folder
    options.nuvProxy = sharedProxy();
    options.collabFileOptions.queue = queue;
    { FinderSync started(options); }
    LogFacility::shared().flush();
    LogFacility::shared().removeAllSinks();
    NVLog::sharedLog().setGeneralLogLevel(level);
    const std::vector<std::string> lines = sink->texts();
    const std::string bundle = Platform::mainBundle().bundlePath().string();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("FinderSync launched from " + bundle + " ; compiled at ", 0) == 0;
    }));
    std::string url = "file://" + monitored().string() + "/";
    for (std::size_t at = url.find(' '); at != std::string::npos; at = url.find(' ', at)) url.replace(at, 1, "%20");
    EXPECT_THAT(lines, ::testing::Contains("Application Support directory: " + monitored().string()));
    EXPECT_THAT(lines, ::testing::Contains("Application Support directory as file URL: " + url));
}

TEST_F(FinderSyncTest, EndpointsShareTheObjectAndEndWithTheirConnection) {
    std::string id;
    const std::string item = opened("Deck.key", &id).string();
    std::string refusal;
    cloud->clearRequests();
    auto first = finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName, item, &refusal);
    ASSERT_TRUE(first) << refusal;
    const std::size_t calls = serviceCalls();
    auto second = finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName, item, &refusal);
    ASSERT_TRUE(second);
    EXPECT_EQ(serviceCalls(), calls) << "the second endpoint made a new object";
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 32u);

    auto listeners = finderSync().proxyObjectForListener();
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[*first], listeners[*second]);
    auto object = finderSync().listenerShouldAcceptNewConnection(*first, &refusal);
    EXPECT_EQ(object, listeners[*first]);

    // The connection ends: its listener is gone, the object stays cached.
    finderSync().connectionInvalidated(*first);
    EXPECT_FALSE(finderSync().proxyObjectForListener().count(*first));
    EXPECT_FALSE(finderSync().listenerShouldAcceptNewConnection(*first, &refusal));
    EXPECT_EQ(finderSync().collabFiles().begin()->second, object);
    EXPECT_TRUE(finderSync().listenerShouldAcceptNewConnection(*second, &refusal));

    // An endpoint made for another service name takes no connection.
    auto other = finderSync().makeListenerEndpointForServiceName("com.example.other", item, &refusal);
    ASSERT_TRUE(other);
    EXPECT_FALSE(finderSync().listenerShouldAcceptNewConnection(*other, &refusal));

    // Endpoints for items that are no documents are not made.
    fs::create_directories(monitored());
    std::ofstream(monitored() / "Loose.key") << "x";
    EXPECT_FALSE(finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName,
                                                                 (monitored() / "Loose.key").string(), &refusal));
    EXPECT_EQ(finderSync().supportedServiceNamesForItemWithURL(item, &refusal),
              std::vector<std::string>{kCollaborationServiceName});
}

TEST_F(FinderSyncTest, UnconnectedEndpointsAreDroppedAfterAMinuteOrWhenTooManyWait) {
    std::string id;
    const std::string item = opened("Deck.key", &id).string();
    std::string refusal;
    auto connected = finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName, item, &refusal);
    ASSERT_TRUE(finderSync().listenerShouldAcceptNewConnection(*connected, &refusal));
    auto waiting = finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName, item, &refusal);
    ms += 59'999;
    EXPECT_TRUE(finderSync().proxyObjectForListener().count(*waiting));
    ms += 1;
    EXPECT_FALSE(finderSync().listenerShouldAcceptNewConnection(*waiting, &refusal));
    EXPECT_FALSE(finderSync().proxyObjectForListener().count(*waiting));
    EXPECT_TRUE(finderSync().proxyObjectForListener().count(*connected)) << "a connected endpoint was dropped";

    // 64 wait at most: the 65th pushes out the oldest.
    std::vector<std::string> endpoints;
    for (std::size_t i = 0; i <= kMaximumWaitingEndpoints; ++i) {
        ms += 100;
        endpoints.push_back(*finderSync().makeListenerEndpointForServiceName(kCollaborationServiceName, item, &refusal));
    }
    auto listeners = finderSync().proxyObjectForListener();
    EXPECT_EQ(listeners.size(), kMaximumWaitingEndpoints + 1);  // and the connected one
    EXPECT_FALSE(listeners.count(endpoints.front()));
    EXPECT_TRUE(listeners.count(endpoints.back()));
    EXPECT_TRUE(listeners.count(*connected));
}

}  // namespace
}  // namespace nuv::testing
