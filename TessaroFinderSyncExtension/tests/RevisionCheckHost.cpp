// The file-manager extension's side of the two-process test: one
// latest-revision check of a document, in a process of its own, against the
// same working folder and cloud stand-in as the test.
//
//   RevisionCheckHost <root> <auth base> <content base> <upload base> <check URL> <document>
//
// The file's token record comes in NUV_TEST_TOKEN_RECORD. Prints the check's
// error ("none" or "<domain> <code>"); exit status 0 when there was none.

#include <cstdio>
#include <cstdlib>
#include <future>

#include "Lirvane/ControlFields.h"
#include "Lirvane/Denylist.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv API/ZKKeychainItem.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/ShellTables.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "TessaroFinderSyncExtension/NuvProxy.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualFileSystemEvents.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

using namespace nuv;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: RevisionCheckHost <root> <auth> <content> <upload> <check> <document>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::filesystem::path document = argv[6];
    const std::string fileId = NUVLocalFileOperations::fileIdByfileDocumentURL(document);

    Platform::reset();
    auto keychain = std::make_shared<MemoryKeychain>();
    Platform::set<Keychain>(keychain);
    if (const char* record = std::getenv("NUV_TEST_TOKEN_RECORD")) {
        GenericPassword item;
        item.service = kKeychainServiceControlFieldName;
        item.account = NUVLocalFileOperations::keychainIdFromFileId(fileId);
        item.accessGroup = kSharedKeychainGroupName;
        item.password = record;
        keychain->addGenericPassword(item);
    }
    auto loop = std::make_shared<ManualRunLoop>();
    loop->setMainThread();
    Platform::setRunLoop(loop);
    Platform::setPreferences(std::make_shared<MemoryPreferences>());
    Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
    // The user agent names the machine's processor (uname).
    Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
    Platform::setMainBundle(Bundle("/nowhere/NuvEditFinderExtension.appex",
                                   plist::Dictionary{{"CFBundleIdentifier", "com.Nuv.Nuv-Edit.NuvEditFinderExtension"},
                                                     {"CFBundleShortVersionString", "3.1.0"}}));

    auto folders = testing::makeTestFolders(root);
    DirectoryWatcherTable watchers;
    NUVLocalFileOperations ops(*folders, &watchers);
    auto config = std::make_shared<NUVAppConfig>(
        plist::Dictionary{{"authenticationBaseURL", argv[2]},
                          {"contentBaseURL", argv[3]},
                          {"uploadBaseURL", argv[4]},
                          {"connectivityCheckURL", argv[5]},
                          {"client_id", "placeholder-oauth-client-id"},
                          {"client_secret", "placeholder-oauth-client-secret-not-a-real-secret"}},
        Deployment());
    auto posted = std::make_shared<testing::RecordingUserNotificationPresenter>();
    NUVUserNotifications notifications{posted};
    NUVDataTransfers transfers{std::make_shared<testing::RecordingTransfersPresenter>()};
    NUVAlertMessages alertMessages{std::make_shared<testing::RecordingAlertPresenter>()};
    NUVCloudServices cloud{config, &ops, makeDefaultHttpClient(), &transfers, &notifications};
    NUVAuthenticationManager auth{cloud};
    NUVFileManager fileManager;
    ProcessingFileList processing;

    EditingServices services;
    services.localFileOps = &ops;
    services.userNotifications = &notifications;
    services.alertMessages = &alertMessages;
    services.fileManager = &fileManager;
    services.directoryWatchers = &watchers;
    services.processingFiles = &processing;
    services.eventStreams = std::make_shared<testing::ManualFileSystemEvents>();
    services.makeEditApi = [&] { return std::make_shared<NUVEditApi>(std::make_shared<NUVV2Api>(cloud, &auth), ops); };
    bool launched = false;
    services.launchFile = [&](const std::filesystem::path&) { launched = true; };
    services.isRefusedFileName = [](const std::string& name) {
        return Denylist::isDenylisted(fileNameExtension(name));
    };
    services.cloudServices = cloud;
    services.authentication = &auth;

    auto proxy = NuvProxy::make({services, &auth, "test.extension"});
    std::promise<CollabError> answered;
    proxy->fetchLatestRevisionForItemUrl(document, [&answered](nlohmann::json, CollabError error) {
        answered.set_value(std::move(error));
    });
    const CollabError error = answered.get_future().get();
    proxy->waitForRevisionChecks();
    if (launched) {
        std::printf("opened\n");
        return 1;
    }
    if (error) {
        std::printf("%s %lld\n", error->domain.c_str(), static_cast<long long>(error->code));
        return 1;
    }
    std::printf("none\n");
    return 0;
}
