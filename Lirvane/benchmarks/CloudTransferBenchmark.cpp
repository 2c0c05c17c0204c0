// Download and upload of one file through the cloud client against the local
// stand-in on loopback, beside the curl program doing the same transfer (into
// a file it then syncs, and from a file holding the same multipart body), and
// beside the HTTP client port alone. 100 MiB; 1 MiB with --nuv_smoke.
// The upload and curl's take turns in 7 rounds (2 with --nuv_smoke), each
// streaming the same multipart body from a file as a save does; the figures
// are the medians over the rounds with the smallest and largest round.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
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

World& world() {
    static World* instance = new World();
    return *instance;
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

void BM_ClientDownloadToFile(benchmark::State& state) {
    World& w = world();
    const std::string version = w.cloud->file(w.fileId)->versions.front().id;
    const std::filesystem::path target = w.root.path() / "downloaded.bin";
    for (auto _ : state) {
        std::optional<nuv::NUVError> error;
        if (!w.api->downloadFileForFileID(w.fileId, w.name, version, target, &error)) {
            state.SkipWithError("download failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.content.size()));
}
BENCHMARK(BM_ClientDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
    World& w = world();
    const std::string version = w.cloud->file(w.fileId)->versions.front().id;
    const std::string url = w.cloud->contentBaseURL() + "files/" + w.fileId + "/content?version=" + version;
    // The same work as the streamed download: the file written, then synced.
    const std::filesystem::path target = w.root.path() / "curl.bin";
    for (auto _ : state) {
        if (!curl({"-sSf", "-o", target.string(), "-H", "Authorization: Bearer " + w.token, url})) {
            state.SkipWithError("curl failed");
            break;
        }
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("syncing curl's file failed");
        if (fd >= 0) ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.content.size()));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    return uploaded ? 0 : 1;
}
