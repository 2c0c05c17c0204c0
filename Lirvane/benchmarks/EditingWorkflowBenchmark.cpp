// The editing workflow against the local stand-in of the cloud service on
// loopback: from a save on disk to the end of its upload as a new version
// (1 MiB, the median of 100 saves; 3 with --nuv_smoke), and from a launch
// request to the file being handed to its application (20 launches; 2).
// The save is reported to the watcher as its event stream would report it;
// the stream's one-second gathering comes on top.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualFileSystemEvents.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace {

using Clock = std::chrono::steady_clock;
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
    std::unique_ptr<nuv::standin::CloudStandin> cloud;
    nuv::NUVDataTransfers transfers{std::make_shared<nuv::testing::RecordingTransfersPresenter>()};
    nuv::NUVUserNotifications notifications{std::make_shared<nuv::testing::RecordingUserNotificationPresenter>()};
    nuv::NUVAlertMessages alerts{std::make_shared<nuv::testing::RecordingAlertPresenter>()};
    std::unique_ptr<nuv::NUVAuthenticationManager> auth;
    nuv::NUVCloudServices services;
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
        auth = std::make_unique<nuv::NUVAuthenticationManager>(services);
    }

    nuv::EditingServices editing() {
        nuv::EditingServices s;
        s.localFileOps = &ops;
        s.userNotifications = &notifications;
        s.alertMessages = &alerts;
        s.fileManager = &fileManager;
        s.directoryWatchers = &watchers;
        s.processingFiles = &processing;
        s.eventStreams = streams;
        s.makeEditApi = [this] {
            return std::make_shared<nuv::NUVEditApi>(std::make_shared<nuv::NUVV2Api>(services, auth.get()), ops);
        };
        s.launchFile = [this](const std::filesystem::path&) { opened = true; };
        s.isDenylisted = [](const std::string&) { return false; };
        return s;
    }

    std::string content(int round) {
        std::string data(1u << 20, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i + round) * 2654435761u >> 24);
        return data;
    }
};

World& world() {
    static World* instance = new World();
    return *instance;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SaveToUploaded(benchmark::State& state) {
    World& w = world();
    const int saves = smoke ? 3 : 100;
    for (auto _ : state) {
        const std::string id = w.cloud->addFile("Bench.bin", w.content(0));
        w.auth->procureAuthTokenFromAuthCode(w.cloud->issueAuthorizationCode(), id, nullptr);
        w.ops.createControlFolderForFileId(id);
        w.ops.saveControl(id, nuv::kTokenScopeControlFieldName, nuv::plist::Value("folder"));
        std::make_shared<nuv::NUVRemoteFileOperations>(w.editing())->downloadFileForFileID(id);
        const auto folder = *w.ops.fileDocumentFolderPathByFileId(id);
        const auto path = folder / "Bench.bin";
        std::vector<double> times;
        for (int round = 1; round <= saves; ++round) {
            const std::string data = w.content(round);
            const auto start = Clock::now();
            std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
            std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
            w.streams->deliver(folder);
            nuv::DirectoryWatcher::waitForEventThreads();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            w.loop->runPending();
        }
        if (w.cloud->file(id)->versions.size() != static_cast<std::size_t>(saves) + 1) state.SkipWithError("a save was not uploaded");
        state.counters["median_ms"] = median(times);
        w.watchers.removeAllWatchers();
    }
}
BENCHMARK(BM_SaveToUploaded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LaunchToOpened(benchmark::State& state) {
    World& w = world();
    const int launches = smoke ? 2 : 20;
    nuv::NUVLaunchCommand command(w.editing(), w.auth.get(), w.editing().makeEditApi());
    nuv::NUVLaunchCommand::Replies replies{[](const std::string&) {}, [](const std::string&) {}};
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < launches; ++i) {
            const std::string id = w.cloud->addFile("Launch" + std::to_string(i) + ".bin", w.content(i));
            const nlohmann::json request{{"command_type", "launch_application"},
                                         {"file_id", id},
                                         {"auth_code", w.cloud->issueAuthorizationCode()}};
            w.opened = false;
            const auto start = Clock::now();
            command.executeLaunchApplicationCommand(request, "bench",
                                                    std::make_shared<nlohmann::json>(nlohmann::json::object()), replies);
            if (auto op = command.lastDownload()) op->dispatchGroup().wait();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!w.opened) state.SkipWithError("the file was not opened");
            w.loop->runPending();
        }
        state.counters["median_ms"] = median(times);
        w.watchers.removeAllWatchers();
    }
}
BENCHMARK(BM_LaunchToOpened)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) smoke = true;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
