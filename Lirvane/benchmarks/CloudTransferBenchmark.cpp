// Download and upload of one file through the cloud client against the local
// stand-in on loopback, beside the curl program doing the same transfer (into
// a file it then syncs, and from a file holding the same multipart body), and
// beside the HTTP client port alone. 100 MiB; 1 MiB with --nuv_smoke. The
// download that Nuv Edit runs (through to the synced, renamed working copy)
// takes turns with curl and reports both medians and their ratio. The upload
// and curl's take turns in 7 rounds (2 with --nuv_smoke), each streaming the
// same multipart body from a file as a save does; the figures are the medians
// over the rounds with the smallest and largest round.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/EditingServices.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/Nuv API/DownloadStagingFile.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/ShellTables.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "logging/Encryption.h"
#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/ProcessStatus.h"
#include "platform/testing/TestFolders.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace {

bool smoke = false;

struct World {
    nuv::testing::TemporaryDirectory root{"nuv-cloud-bench"};
    std::shared_ptr<nuv::XdgFolders> folders = nuv::testing::makeTestFolders(root.path());
    nuv::DirectoryWatcherTable watchers;
    nuv::NUVLocalFileOperations ops{*folders, &watchers};
    std::unique_ptr<nuv::standin::CloudStandin> cloud;
    std::shared_ptr<nuv::NUVAppConfig> config;
    nuv::NUVDataTransfers transfers{std::make_shared<nuv::testing::RecordingTransfersPresenter>()};
    nuv::NUVUserNotifications notifications{std::make_shared<nuv::testing::RecordingUserNotificationPresenter>()};
    std::unique_ptr<nuv::NUVAuthenticationManager> auth;
    std::unique_ptr<nuv::NUVV2Api> api;
    std::string fileId, name = "Sample.bin", content, sha1, token, uploadUrl, bodyFile;

    World() {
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
        config = std::make_shared<nuv::NUVAppConfig>(dict, nuv::Deployment());
        nuv::NUVCloudServices services{config, &ops, nuv::makeDefaultHttpClient(), &transfers, &notifications};
        auth = std::make_unique<nuv::NUVAuthenticationManager>(services);
        api = std::make_unique<nuv::NUVV2Api>(services, auth.get());

        const std::size_t size = smoke ? (1u << 20) : (100u << 20);
        content.resize(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
        sha1 = nuv::Encryption::calculateSHA1ofData(content);
        fileId = cloud->addFile(name, content);
        ops.createControlFolderForFileId(fileId);
        auto folder = ops.createDocumentFolderForFileId(fileId);
        ops.saveControl(fileId, nuv::kFileNameControlFieldName, nuv::plist::Value(name));
        std::ofstream(*folder / name, std::ios::binary) << content;
        auth->procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), fileId, nullptr);
        token = *ops.readControl(fileId, nuv::kAccessTokenControlFieldName)->string();
        auto preflight = api->preflightNewVersionForFileID(fileId, content.size(), name, nullptr);
        uploadUrl = *std::dynamic_pointer_cast<const nuv::NUVPreflightCheck>(preflight->responseObject())->uploadUrl();
        bodyFile = (root.path() / "upload-body").string();
        std::ofstream(bodyFile, std::ios::binary) << *nuv::NUVV2Api::multipartUploadBody(content, name, "0");
    }
};

// Made at first use; gone at the end of main(), its folders with it.
std::unique_ptr<World> theWorld;

World& world() {
    if (!theWorld) theWorld = std::make_unique<World>();
    return *theWorld;
}

// Runs curl with these arguments; false unless it exits 0.
bool curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "curl");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), ::environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ClientDownload(benchmark::State& state) {
    World& w = world();
    const std::string version = w.cloud->file(w.fileId)->versions.front().id;
    for (auto _ : state) {
        std::optional<nuv::NUVError> error;
        auto data = w.api->downloadFileForFileID(w.fileId, w.name, version, &error);
        if (!data || data->size() != w.content.size()) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.content.size()));
}
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The HTTP client port alone, the body kept in memory (0) or streamed to a file (1).
void BM_HttpPortDownload(benchmark::State& state) {
    World& w = world();
    const std::string version = w.cloud->file(w.fileId)->versions.front().id;
    auto client = nuv::makeDefaultHttpClient();
    for (auto _ : state) {
        nuv::HttpRequest r;
        r.url = w.cloud->contentBaseURL() + "files/" + w.fileId + "/content?version=" + version;
        r.headers.set("Authorization", "Bearer " + w.token);
        nuv::HttpResponse resp;
        nuv::HttpTransfer t;
        t.memoryLimit = std::numeric_limits<std::int64_t>::max();
        if (state.range(0)) t.downloadFile = w.root.path() / "dl.bin";
        client->perform(r, resp, t);
        if (!state.range(0) && resp.body.size() != w.content.size()) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.content.size()));
}
BENCHMARK(BM_HttpPortDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// The peak resident memory since the last reset.
std::int64_t peakResidentKiB() { return nuv::testing::processStatusKiB(0, "VmHWM"); }
using nuv::testing::resetPeakResident;

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nuv Edit's download of a new version, file written and synced, beside curl
// writing the same content into a file that is then synced. Ours is the code
// the launch request runs, twice per round:
//  - "ours": the content alone, through to the synced, renamed working copy
//    (the calls performFileDownloadForFileID makes: the download streamed
//    into a staging file beside the working copy and hashed on the way, the
//    SHA-1 compared with the service's, the flush and the rename);
//  - "whole": performFileDownloadForFileID itself, which goes on to record
//    the version and its owner in the control record (each field a flushed
//    write), fetch the current user and hand the file to its opener.
// Each runs in turn with curl (ours, curl, whole, curl) over 9 rounds (1 with
// --nuv_smoke); medians with their range, and ours / curl.
void BM_DownloadBesideCurl(benchmark::State& state) {
    World& w = world();
    const int rounds = smoke ? 1 : 9;
    const std::string version = w.cloud->file(w.fileId)->versions.front().id;
    const std::string url = w.cloud->contentBaseURL() + "files/" + w.fileId + "/content?version=" + version;
    const std::filesystem::path workingCopy = *w.ops.fileDocumentPathByName(w.name, w.fileId);
    const std::filesystem::path curlTarget = w.root.path() / "curl.bin";

    nuv::NUVFileManager fileManager;
    nuv::ProcessingFileList processing;
    nuv::NUVAlertMessages alerts{std::make_shared<nuv::testing::RecordingAlertPresenter>()};
    int launched = 0;
    const nuv::NUVCloudServices services{w.config, &w.ops, nuv::makeDefaultHttpClient(), &w.transfers,
                                         &w.notifications};
    nuv::EditingServices editing;
    editing.localFileOps = &w.ops;
    editing.userNotifications = &w.notifications;
    editing.alertMessages = &alerts;
    editing.fileManager = &fileManager;
    editing.directoryWatchers = &w.watchers;
    editing.processingFiles = &processing;
    editing.makeEditApi = [&] {
        return std::make_shared<nuv::NUVEditApi>(std::make_shared<nuv::NUVV2Api>(services, w.auth.get()), w.ops);
    };
    editing.launchFile = [&](const std::filesystem::path&) { ++launched; };
    editing.isRefusedFileName = [](const std::string&) { return false; };
    std::shared_ptr<const nuv::NUVFile> file;
    if (editing.makeEditApi()->getFileInfoForFileID(w.fileId, &file) != 0 || !file) {
        state.SkipWithError("no file information");
        return;
    }
    const std::string name = file->name().value_or("");
    const std::string sha1 = file->sha1().value_or("");

    const auto content = [&]() -> std::optional<double> {
        auto operations = std::make_shared<nuv::NUVRemoteFileOperations>(editing);
        const auto start = Clock::now();
        nuv::DownloadStagingFile staged(workingCopy, 0600);
        if (operations->nuvEditApi().downloadFileForFileID(w.fileId, name, version, staged) != 0 ||
            staged.sha1() != sha1 || !staged.commit()) {
            return std::nullopt;
        }
        return millisecondsSince(start);
    };
    const auto whole = [&]() -> std::optional<double> {
        auto operations = std::make_shared<nuv::NUVRemoteFileOperations>(editing);
        const int launchedBefore = launched;
        const auto start = Clock::now();
        operations->performFileDownloadForFileID(w.fileId, *file, workingCopy);
        const double ms = millisecondsSince(start);
        if (launched != launchedBefore + 1) return std::nullopt;
        return ms;
    };
    const auto peer = [&]() -> std::optional<double> {
        const auto start = Clock::now();
        if (!curl({"-sSf", "-o", curlTarget.string(), "-H", "Authorization: Bearer " + w.token, url})) {
            return std::nullopt;
        }
        const int fd = ::open(curlTarget.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!synced) return std::nullopt;
        return millisecondsSince(start);
    };

    for (auto _ : state) {
        std::vector<double> ours, wholes, peers;
        std::int64_t peakGrowthKiB = 0;
        for (int round = 0; round < rounds; ++round) {
            resetPeakResident();
            const std::int64_t residentBefore = peakResidentKiB();
            const auto o = content();
            peakGrowthKiB = std::max(peakGrowthKiB, peakResidentKiB() - residentBefore);
            const auto p1 = peer();
            const auto a = whole();
            const auto p2 = peer();
            std::error_code error;
            if (!o || !a || std::filesystem::file_size(workingCopy, error) != w.content.size()) {
                state.SkipWithError("download failed");
                return;
            }
            if (!p1 || !p2) {
                state.SkipWithError("curl failed");
                return;
            }
            ours.push_back(*o);
            wholes.push_back(*a);
            peers.push_back(*p1);
            peers.push_back(*p2);
        }
        const Spread o = spreadOf(ours), a = spreadOf(wholes), p = spreadOf(peers);
        const auto ratio = [&](const Spread& x) { return p.median > 0 ? x.median / p.median : 0.0; };
        state.counters["ours_ms"] = o.median;
        state.counters["ours_min_ms"] = o.min;
        state.counters["ours_max_ms"] = o.max;
        state.counters["whole_ms"] = a.median;
        state.counters["curl_ms"] = p.median;
        state.counters["curl_min_ms"] = p.min;
        state.counters["curl_max_ms"] = p.max;
        state.counters["ours_per_curl"] = ratio(o);
        state.counters["whole_per_curl"] = ratio(a);
        state.counters["ours_peak_rss_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024;
        std::printf("download of %zu MiB, file written and synced, medians of %d rounds: Nuv Edit %.0f ms "
                    "(%.0f-%.0f), curl %.0f ms (%.0f-%.0f): %.2fx curl; with the record and the opener %.0f ms "
                    "(%.0f-%.0f, %.2fx); peak resident growth %.1f MiB\n",
                    w.content.size() >> 20, rounds, o.median, o.min, o.max, p.median, p.min, p.max, ratio(o),
                    a.median, a.min, a.max, ratio(a), static_cast<double>(peakGrowthKiB) / 1024);
    }
}
BENCHMARK(BM_DownloadBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One turn of ours: the working copy streamed as a new version; its MB/s.
std::optional<double> uploadThroughTheClient(World& w, const std::filesystem::path& file) {
    const auto start = nuv::bench::Clock::now();
    std::optional<nuv::NUVError> error;
    if (!w.api->uploadNewVersionForFileID(w.fileId, nuv::UploadContent::file(file, w.content.size()), w.sha1, w.name,
                                          "0", w.uploadUrl, &error)) {
        std::fprintf(stderr, "the client's upload failed\n");
        return std::nullopt;
    }
    return static_cast<double>(w.content.size()) / 1e6 / nuv::bench::secondsSince(start);
}

// One turn of curl: the same multipart body, the same headers (no 100-continue
// round trip, as ours), streamed from a file to the same URL; its MB/s.
std::optional<double> uploadThroughCurl(World& w) {
    const auto start = nuv::bench::Clock::now();
    if (!curl({"-sSf", "-o", "/dev/null", "-H", "Authorization: Bearer " + w.token, "-H",
               std::string("Content-Type: multipart/form-data; boundary=") + nuv::NUVV2Api::kUploadBoundary, "-H",
               "Content-MD5: " + w.sha1, "-H", "Expect:", "-X", "POST", "-T", w.bodyFile, w.uploadUrl})) {
        std::fprintf(stderr, "curl's upload failed\n");
        return std::nullopt;
    }
    return static_cast<double>(w.content.size()) / 1e6 / nuv::bench::secondsSince(start);
}

bool compareUploads() {
    World& w = world();
    const std::filesystem::path file = *w.ops.fileDocumentFolderPathByFileId(w.fileId) / w.name;
    const std::size_t versionsBefore = w.cloud->file(w.fileId)->versions.size();
    const nuv::bench::Pair pair = nuv::bench::alternate(
        smoke ? 2 : 7, [&] { return uploadThroughTheClient(w, file); }, [&] { return uploadThroughCurl(w); });
    if (!pair.failed && w.cloud->file(w.fileId)->versions.size() != versionsBefore + 2 * pair.ours.size()) {
        std::fprintf(stderr, "the stand-in does not hold every upload as a new version\n");
        return false;
    }
    nuv::bench::printHeader();
    nuv::bench::printPair("upload " + std::to_string(w.content.size() >> 20) + " MiB,", "client", "curl", pair, "MB/s",
                          "(above 1: ours faster)");
    return !pair.failed;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const bool uploaded = compareUploads();
    benchmark::Shutdown();
    theWorld.reset();
    return uploaded ? 0 : 1;
}
