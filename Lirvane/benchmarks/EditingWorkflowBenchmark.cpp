// The editing workflow against the local stand-in of the cloud service on
// loopback, each beside curl doing the same transfer, the two taking turns in
// rounds (the order turning every round):
//   save    from a save of 1 MiB on disk to the end of its upload as a new
//           version (100 rounds; 2 with --nuv_smoke), beside curl sending the
//           same bytes in the same multipart body, written to a file first;
//   launch  from a launch request to the file being handed to its application
//           (20 rounds; 2), beside curl fetching the same file into a file
//           that it then syncs.
// The save is reported to the watcher as its event stream would report it,
// and taken at once: the stream's one-second gathering and the wait for the
// save to rest (a second after its last write) come on top. Each figure prints the
// median over the rounds with the smallest and largest round.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLaunchCommand.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/ShellTables.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "logging/Encryption.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualFileSystemEvents.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace {

using nuv::bench::Clock;
namespace fs = std::filesystem;
// Set once in main before any comparison runs; it picks 2 rounds in place of 100 for saves and 20
// for launches.
bool smoke = false;

struct World {
    nuv::testing::TemporaryDirectory root{"nuv-edit-bench"};
    std::shared_ptr<nuv::XdgFolders> folders = nuv::testing::makeTestFolders(root.path());
    nuv::DirectoryWatcherTable watchers;
    nuv::ProcessingFileList processing;
    nuv::NUVFileManager fileManager;
    nuv::NUVLocalFileOperations ops{*folders, &watchers};
    std::shared_ptr<nuv::ManualRunLoop> loop = std::make_shared<nuv::ManualRunLoop>();
    std::shared_ptr<nuv::testing::ManualFileSystemEvents> streams =
        std::make_shared<nuv::testing::ManualFileSystemEvents>();
    // Made in the constructor rather than here, after the platform replacements are installed,
    // because its URLs and credentials feed the app configuration.
    std::unique_ptr<nuv::standin::CloudStandin> cloud;
    nuv::NUVDataTransfers transfers{std::make_shared<nuv::testing::RecordingTransfersPresenter>()};
    nuv::NUVUserNotifications notifications{std::make_shared<nuv::testing::RecordingUserNotificationPresenter>()};
    nuv::NUVAlertMessages alerts{std::make_shared<nuv::testing::RecordingAlertPresenter>()};
    std::unique_ptr<nuv::NUVAuthenticationManager> auth;
    nuv::NUVCloudServices services;
    // Written by the launchFile callback; compareLaunches clears it before each round and reads it
    // after running pending main-thread work.
    std::atomic<bool> opened{false};

    World() {
        loop->setMainThread();
        nuv::Platform::setRunLoop(loop);
        nuv::Platform::set<nuv::Keychain>(std::make_shared<nuv::MemoryKeychain>());
        nuv::Platform::setPreferences(std::make_shared<nuv::MemoryPreferences>());
        nuv::Platform::set<nuv::OperatingSystem>(std::make_shared<nuv::FixedOperatingSystem>("12"));
        nuv::Platform::setMainBundle(nuv::Bundle("/nowhere/Nuv Edit.app",
                                                 nuv::plist::Dictionary{{"CFBundleShortVersionString", "3.1.0"}}));
        cloud = std::make_unique<nuv::standin::CloudStandin>(nuv::standin::Options{.dataFolder = root.path() / "cloud"});
        nuv::plist::Dictionary dict{{"authenticationBaseURL", cloud->authBaseURL()},
                                    {"contentBaseURL", cloud->contentBaseURL()},
                                    {"uploadBaseURL", cloud->uploadBaseURL()},
                                    {"connectivityCheckURL", cloud->connectivityCheckURL()},
                                    {"client_id", cloud->options().clientId},
                                    {"client_secret", cloud->options().clientSecret}};
        auto config = std::make_shared<nuv::NUVAppConfig>(dict, nuv::Deployment());
        services = {config, &ops, nuv::makeDefaultHttpClient(), &transfers, &notifications};
        // Built after services is assigned, since the manager is handed the finished services.
        auth = std::make_unique<nuv::NUVAuthenticationManager>(services);
    }

    // A fresh bundle of pointers into this World on each call, valid only while the World lives.
    // makeEditApi captures this and builds a new edit API, over a new V2 API sharing the one
    // authentication manager, each time it is called.
    nuv::EditingServices editing() {
        nuv::EditingServices s;
        s.localFileOps = &ops;
        s.userNotifications = &notifications;
        s.alertMessages = &alerts;
        s.fileManager = &fileManager;
        s.directoryWatchers = &watchers;
        s.processingFiles = &processing;
        s.eventStreams = streams;
        // Both quiet periods are zero, so a delivered save event is acted on without any wait of
        // its own.
        s.saveQuiet = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        s.makeEditApi = [this] {
            return std::make_shared<nuv::NUVEditApi>(std::make_shared<nuv::NUVV2Api>(services, auth.get()), ops);
        };
        // Opens nothing; it only records that the workflow reached the point of handing the file
        // to an application.
        s.launchFile = [this](const std::filesystem::path&) { opened = true; };
        // Refuses no file name, so any bench file name passes.
        s.isRefusedFileName = [](const std::string&) { return false; };
        return s;
    }

    // Exactly 1 MiB (1u << 20 = 1048576 bytes), each byte computed from its index plus the round.
    // Round r's bytes are therefore round 0's shifted by r places: byte 0 of round 1 equals byte 1
    // of round 0.
    std::string content(int round) {
        std::string data(1u << 20, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i + round) * 2654435761u >> 24);
        return data;
    }
};

// Made at first use; gone at the end of main(), its folders with it.
std::unique_ptr<World> theWorld;

World& world() {
    if (!theWorld) theWorld = std::make_unique<World>();
    return *theWorld;
}

// An access token of the default user for curl, through a file's control record.
std::string tokenFor(World& w, const std::string& fileId) {
    // The control folder is created before the token is procured; the token the authentication
    // manager obtains is then read back from that file's control record.
    w.ops.createControlFolderForFileId(fileId);
    w.auth->procureAuthTokenFromAuthCode(w.cloud->issueAuthorizationCode(), fileId, nullptr);
    return *w.ops.readControl(fileId, nuv::kAccessTokenControlFieldName)->string();
}

// Runs curl to its end, its errors showing; true when it exits 0.
bool curl(const std::vector<std::string>& arguments) {
    // -sS hides progress but still prints errors; -f makes an HTTP error status end curl with a
    // nonzero exit, so this returns false.
    std::vector<std::string> command{"curl", "-sSf"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return nuv::bench::runQuietly(command);
}

// Downloads the file through the remote file operations, which gives it a document folder. Each
// round then overwrites the file, reports the folder as changed and waits for the upload. A round
// succeeds only when the service holds one more version than before.
bool compareSaves() {
    World& w = world();
    const std::string id = w.cloud->addFile("Bench.bin", w.content(0));
    w.auth->procureAuthTokenFromAuthCode(w.cloud->issueAuthorizationCode(), id, nullptr);
    w.ops.createControlFolderForFileId(id);
    // The token scope is stored in the control record before the download that reads the record.
    w.ops.saveControl(id, nuv::kTokenScopeControlFieldName, nuv::plist::Value("folder"));
    std::make_shared<nuv::NUVRemoteFileOperations>(w.editing())->downloadFileForFileID(id);
    const auto folder = *w.ops.fileDocumentFolderPathByFileId(id);
    const auto path = folder / "Bench.bin";
    // curl's own file on the service, so that its versions do not meet ours.
    const std::string peerId = w.cloud->addFile("Peer.bin", w.content(0));
    const std::string token = tokenFor(w, peerId);
    const fs::path body = w.root.path() / "curl-save.body";
    const std::string uploadUrl = w.cloud->uploadBaseURL() + "files/" + peerId + "/content";

    nuv::bench::Pair pair;
    // Stops at the first failed round; rounds count from 1 so that the version check below can use
    // the round number directly.
    for (int round = 1; round <= (smoke ? 2 : 100) && !pair.failed; ++round) {
        const std::string data = w.content(round);
        pair.failed = !nuv::bench::takeTurns(
            round, {[&] {
                        const auto start = Clock::now();
                        // The temporary stream is closed at the end of this statement, so all
                        // bytes are on disk before the timestamp is touched and the event
                        // delivered.
                        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
                        fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(2));
                        w.streams->deliver(folder);
                        // The watcher's event threads finish before the time is taken. The
                        // main-thread work queued by the upload runs afterwards in runPending,
                        // outside the time.
                        nuv::DirectoryWatcher::waitForEventThreads();
                        pair.ours.push_back(nuv::bench::millisecondsSince(start));
                        w.loop->runPending();
                        // One version comes from addFile and one from each saved round; after
                        // round 3, for example, the file must hold 4 versions.
                        if (w.cloud->file(id)->versions.size() == static_cast<std::size_t>(round) + 1) return true;
                        std::fprintf(stderr, "save %d was not uploaded\n", round);
                        return false;
                    },
                    [&] {
                        const auto start = Clock::now();
                        // The body is written to a file inside the timed part, so curl pays for
                        // building the multipart body just as the workflow does.
                        std::ofstream(body, std::ios::binary | std::ios::trunc)
                            << *nuv::NUVV2Api::multipartUploadBody(data, "Peer.bin", "0");
                        if (!curl({"-o", "/dev/null", "-H", "Authorization: Bearer " + token, "-H",
                                   std::string("Content-Type: multipart/form-data; boundary=") +
                                       nuv::NUVV2Api::kUploadBoundary,
                                   "-H", "Content-MD5: " + nuv::Encryption::calculateSHA1ofData(data), "-H", "Expect:",
                                   "-X", "POST", "-T", body.string(), uploadUrl})) {
                            std::fprintf(stderr, "curl's upload failed\n");
                            return false;
                        }
                        pair.peer.push_back(nuv::bench::millisecondsSince(start));
                        return true;
                    }});
    }
    // Stops watching the saved file's folder before the launch rounds start.
    w.watchers.removeAllWatchers();
    nuv::bench::printPair("save 1 MiB to uploaded,", "ours", "curl", pair, "ms", "(below 1: ours faster)");
    return !pair.failed;
}

bool compareLaunches() {
    World& w = world();
    // One command serves every round; its edit API comes from a separate editing() call but shares
    // the same World.
    nuv::NUVLaunchCommand command(w.editing(), w.auth.get(), w.editing().makeEditApi());
    // Both reply callbacks discard what they are given.
    nuv::NUVLaunchCommand::Replies replies{[](const std::string&) {}, [](const std::string&) {}};
    // This file exists only to get curl a token; each round then adds its own file, which both
    // sides fetch.
    const std::string token = tokenFor(w, w.cloud->addFile("Token.bin", w.content(0)));
    const fs::path target = w.root.path() / "curl-launch.bin";
    nuv::bench::Pair pair;
    for (int round = 0; round < (smoke ? 2 : 20) && !pair.failed; ++round) {
        // Each round a file of its own, fetched by both.
        const std::string id = w.cloud->addFile("Launch" + std::to_string(round) + ".bin", w.content(round));
        pair.failed = !nuv::bench::takeTurns(
            round, {[&] {
                        // A new authorization code for every request.
                        const nlohmann::json request{{"command_type", "launch_application"},
                                                     {"file_id", id},
                                                     {"auth_code", w.cloud->issueAuthorizationCode()}};
                        w.opened = false;
                        const auto start = Clock::now();
                        command.executeLaunchApplicationCommand(
                            request, "bench", std::make_shared<nlohmann::json>(nlohmann::json::object()), replies);
                        // lastDownload may be empty. When it is not, waiting on its dispatch group
                        // ends the download before the time is taken. runPending then runs the
                        // main-thread work that leads to launchFile.
                        if (auto op = command.lastDownload()) op->dispatchGroup().wait();
                        pair.ours.push_back(nuv::bench::millisecondsSince(start));
                        w.loop->runPending();
                        if (w.opened) return true;
                        std::fprintf(stderr, "the file was not opened\n");
                        return false;
                    },
                    [&] {
                        const auto start = Clock::now();
                        const bool fetched = curl({"-o", target.string(), "-H", "Authorization: Bearer " + token,
                                                   w.cloud->contentBaseURL() + "files/" + id + "/content"});
                        // The descriptor stays -1 when the fetch failed, so synced is false and
                        // the round fails.
                        const int fd = fetched ? ::open(target.c_str(), O_RDONLY | O_CLOEXEC) : -1;
                        const bool synced = fd >= 0 && ::fsync(fd) == 0;
                        if (fd >= 0) ::close(fd);
                        pair.peer.push_back(nuv::bench::millisecondsSince(start));
                        std::error_code ec;
                        // With an error code, file_size returns the largest uintmax_t value on
                        // failure, so a missing file never matches the 1 MiB expected.
                        if (synced && fs::file_size(target, ec) == w.content(round).size()) return true;
                        std::fprintf(stderr, "curl's fetch failed\n");
                        return false;
                    }});
    }
    w.watchers.removeAllWatchers();
    nuv::bench::printPair("launch 1 MiB to opened,", "ours", "curl", pair, "ms", "(below 1: ours faster)");
    return !pair.failed;
}

}  // namespace

// The smoke flag is taken before the benchmark library sees the arguments. Launches run only when
// saves succeed, because of the &&. Resetting the World last removes its temporary folders, and
// the exit code is 1 if either comparison failed.
int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    nuv::bench::printHeader();
    const bool ok = compareSaves() && compareLaunches();
    benchmark::Shutdown();
    theWorld.reset();
    return ok ? 0 : 1;
}
