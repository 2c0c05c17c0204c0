// Nuv Edit as a program, beside references measured in the same run:
//   start/...   from the start of the process to its owning its bundle
//               identifier on the session bus, which is when it has finished
//               launching (no display): Nuv Edit beside Nuv Test App, the
//               minimal bundled program, the two taking turns in 20 rounds
//               (2 with --nuv_smoke);
//   open/...    from a page's POST to Nuv Local Com Server to a 10 MiB file
//               stored on the cloud stand-in being handed to its editor, through
//               the server, Nuv Edit and the stand-in on loopback, beside curl
//               fetching the same file from the stand-in into a file; each
//               reports the median of 20 (with --nuv_smoke, of 2) as median_ms.
//   save/...    from the end of a save of 4 MiB and of 1 GiB (16 MiB with
//               --nuv_smoke) to the service holding it, with Nuv Edit's
//               threads started and its peak memory, beside curl uploading the
//               same bytes to the stand-in, the two taking turns in 9 and 3
//               rounds (2 each with --nuv_smoke).
// Rounds print the median over the rounds with the smallest and largest round,
// and the ratio ours / peer. Nuv Edit runs installed in the sandbox's
// "Nuv/Nuv Edit" with an AppConfig.plist for the stand-in and updates turned
// off; the server takes port 17223 (17224).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/Encryption.h"
#include "platform/Deployment.h"
#include "platform/HttpClient.h"
#include "platform/PropertyList.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/LoopbackListeners.h"
#include "platform/testing/ProcessStatus.h"
#include "platform/tests/BusTestSupport.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nuv::bustest::Child;

const fs::path kApplications = NUV_APPLICATIONS_FOLDER;
constexpr const char* kEditIdentifier = "com.Nuv.Nuv-Edit";
constexpr const char* kServerIdentifier = "com.nuv.Nuv-Local-Com-Server";
constexpr std::size_t kFileSize = 10 << 20;
int runs = 20;
bool failed = false;

fs::path env(const char* name);

// The ends of the programs' logs, to explain a failure.
void printLogTails() {
    for (const char* program : {"Nuv Edit", "Nuv Local Com Server"}) {
        const fs::path log = env("XDG_STATE_HOME") / "Logs/Nuv" / program / (std::string(program) + ".log");
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::fprintf(stderr, "--- the end of %s:\n", log.c_str());
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
}

void skip(benchmark::State& state, const std::string& problem) {
    if (!failed) printLogTails();
    failed = true;
    state.SkipWithError(problem.c_str());
}

// Says what went wrong in a run of rounds; false.
bool report(const std::string& problem) {
    if (!failed) printLogTails();
    failed = true;
    std::fprintf(stderr, "%s\n", problem.c_str());
    return false;
}

fs::path env(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

fs::path installed() { return env("XDG_DATA_HOME") / "Nuv" / "Nuv Edit"; }
fs::path editExecutable() { return installed() / "Nuv Edit.app/Contents/MacOS/Nuv Edit"; }

bool owned(const char* name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromLatin1(name));
}

// Turns the Qt loop until `done` holds; false when `limit` passes first.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return nuv::bustest::waitUntil(done, limit);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The time from spawning `executable` to `identifier` appearing on the bus;
// the program is ended again (SIGTERM) before it returns.
std::optional<double> startToName(const fs::path& executable, const char* identifier, std::string& problem) {
    QDBusServiceWatcher watcher(QString::fromLatin1(identifier), QDBusConnection::sessionBus(),
                                QDBusServiceWatcher::WatchForRegistration);
    QEventLoop loop;
    std::optional<Clock::time_point> claimed;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, [&] {
        claimed = Clock::now();
        loop.quit();
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    // A round trip: the bus has the watch's match rule before the program starts.
    owned(identifier);
    const auto start = Clock::now();
    Child child(executable, {}, env("HOME") / "start.err");
    loop.exec();
    ::kill(child.pid(), SIGTERM);
    const bool ended = child.waitExit(20s).has_value();
    if (!claimed) problem = executable.filename().string() + " did not claim its name: " + child.errorOutput();
    else if (!ended) problem = executable.filename().string() + " did not end on SIGTERM";
    else if (!waitUntil([&] { return !owned(identifier); }, 10s)) problem = "the name stayed owned";
    if (!problem.empty()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*claimed - start).count();
}

// Nuv Edit's start beside Nuv Test App's, in turns.
bool compareStarts() {
    const fs::path testApp = kApplications / "Nuv Test App.app/Contents/MacOS/Nuv Test App";
    auto start = [](const fs::path& executable, const char* identifier) -> std::optional<double> {
        std::string problem;
        const std::optional<double> ms = startToName(executable, identifier, problem);
        if (!ms) report(problem);
        return ms;
    };
    const nuv::bench::Pair pair = nuv::bench::alternate(
        runs, [&] { return start(editExecutable(), kEditIdentifier); },
        [&] { return start(testApp, "com.nuv.NuvTestApp"); });
    nuv::bench::printPair("start to its bus name,", "Nuv Edit", "Nuv Test App", pair, "ms", "(below 1: ours faster)");
    return !pair.failed;
}

// The port, 17223 or 17224, on which process `pid` listens (another program
// may hold the other one); 0 when it listens on neither.
std::uint16_t listeningPort(pid_t pid) {
    const auto ports = nuv::testing::listeningPorts(pid);
    for (std::uint16_t port : {17223, 17224})
        if (ports.count(port)) return port;
    return 0;
}

// Everything the open request goes through: the stand-in in this process,
// Nuv Edit and the server installed and running, a default text editor that
// writes each path it is given into a FIFO.
class OpenWorld {
public:
    bool setUp(std::string& problem) {
        const fs::path root = env("HOME");
        const fs::path bundle = installed() / "Nuv Edit.app";
        std::optional<nuv::plist::Value> deployment =
            nuv::plist::readFile(bundle / "Contents/Resources/Deployment.plist");
        nuv::standin::Options options{.dataFolder = root / "cloud"};
        if (deployment && deployment->dictionary()) {
            const nuv::Deployment values(*deployment->dictionary());
            options.clientId = values.defaultOAuthClientId();
            options.clientSecret = values.defaultOAuthClientSecret();
        }
        cloud_ = std::make_unique<nuv::standin::CloudStandin>(options);
        writeText(bundle / "Contents/Resources/AppConfig.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>redirect_uri</key><string>https://app.nuv.example/nuvedit/oauth</string>"
                  "<key>authenticationBaseURL</key><string>" + cloud_->authBaseURL() + "</string>"
                  "<key>contentBaseURL</key><string>" + cloud_->contentBaseURL() + "</string>"
                  "<key>uploadBaseURL</key><string>" + cloud_->uploadBaseURL() + "</string>"
                  "<key>connectivityCheckURL</key><string>" + cloud_->connectivityCheckURL() + "</string>"
                  "</dict></plist>\n");

        fifo_ = root / "opened.fifo";
        if (::mkfifo(fifo_.c_str(), 0600) != 0) return fail(problem, "cannot make the FIFO");
        // Read and write ends in one descriptor: the editor's writes never block or see no reader.
        fifoFd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifoFd_ < 0) return fail(problem, "cannot open the FIFO");
        const fs::path editor = root / "bin/opened-editor";
        writeText(editor, "#!/bin/sh\nprintf '%s\\n' \"$1\" >'" + fifo_.string() + "'\n");
        fs::permissions(editor, fs::perms::owner_all);
        writeText(env("XDG_DATA_HOME") / "applications/opened-editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=Opened Editor\nExec=\"" + editor.string() +
                      "\" %f\nMimeType=text/plain;\n");
        writeText(env("XDG_CONFIG_HOME") / "mimeapps.list", "[Default Applications]\ntext/plain=opened-editor.desktop\n");

        edit_ = std::make_unique<Child>(editExecutable(), std::vector<std::string>{}, root / "edit.err");
        if (!waitUntil([] { return owned(kEditIdentifier); }, 60s))
            return fail(problem, "Nuv Edit did not finish launching: " + edit_->errorOutput());
        if (!waitUntil([] { return owned(kServerIdentifier); }, 60s))
            return fail(problem, "Nuv Edit did not start Nuv Local Com Server");
        const auto serverPid = static_cast<pid_t>(
            QDBusConnection::sessionBus().interface()->servicePid(QString::fromLatin1(kServerIdentifier)).value());
        if (!waitUntil([&] { return (port_ = listeningPort(serverPid)) != 0; }, 10s))
            return fail(problem, "Nuv Local Com Server listens on neither 17223 nor 17224");
        return true;
    }

    ~OpenWorld() {
        const uint serverPid = QDBusConnection::sessionBus()
                                   .interface()
                                   ->servicePid(QString::fromLatin1(kServerIdentifier))
                                   .value();
        edit_.reset();
        if (serverPid > 0) {
            ::kill(static_cast<pid_t>(serverPid), SIGTERM);
            waitUntil([] { return !owned(kServerIdentifier); }, 10s);
        }
        if (fifoFd_ >= 0) ::close(fifoFd_);
    }

    nuv::standin::CloudStandin& cloud() { return *cloud_; }
    std::uint16_t serverPort() const { return port_; }

    // A new 10 MiB text file on the stand-in, named after `n`.
    std::string addFile(int n) {
        std::string content(kFileSize, 'x');
        for (std::size_t i = 80; i < content.size(); i += 81) content[i] = '\n';
        const std::string tag = "file " + std::to_string(n) + "\n";
        content.replace(0, tag.size(), tag);
        return cloud_->addFile("Big " + std::to_string(n) + ".txt", content);
    }

    // The path the editor was given next; nothing when `limit` passes first.
    std::optional<std::string> nextOpened(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (true) {
            if (auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fifoFd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fifoFd_, buffer, sizeof buffer);
            if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    bool fail(std::string& problem, std::string text) {
        problem = std::move(text);
        return false;
    }

    std::unique_ptr<nuv::standin::CloudStandin> cloud_;
    std::unique_ptr<Child> edit_;
    fs::path fifo_;
    int fifoFd_ = -1;
    std::string pending_;
    std::uint16_t port_ = 0;
};

// Made by the first open benchmark, after the start benchmarks have run
// (Nuv Edit then keeps running), and ended when all are done.
std::unique_ptr<OpenWorld> world;
bool worldFailed = false;
int nextFile = 0;

// Sets the world up once; a failed set-up is not tried again. False with
// what went wrong (empty when that was said the first time).
bool makeWorld(std::string& problem) {
    if (world) return true;
    if (!worldFailed) {
        auto made = std::make_unique<OpenWorld>();
        if (made->setUp(problem)) world = std::move(made);
    }
    if (world) return true;
    worldFailed = true;
    return false;
}

bool haveWorld(benchmark::State& state) {
    std::string problem;
    if (makeWorld(problem)) return true;
    skip(state, problem.empty() ? "the open benchmarks' world could not be set up" : problem);
    return false;
}

// The same world for the rounds, which have no benchmark state to skip.
bool worldForRounds() {
    std::string problem;
    if (makeWorld(problem)) return true;
    return report(problem.empty() ? "the save benchmarks' world could not be set up" : problem);
}

// What a page posts to open `fileId` in Nuv Edit; the problem, or nothing once it was accepted.
std::optional<std::string> postOpenRequest(nuv::HttpClient& client, const std::string& fileId) {
    nuv::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(world->serverPort()) +
                  "/application_request?application=NuvEdit&timeout=10";
    request.headers.set("Origin", "https://app.nuv.example");
    request.headers.set("Content-Type", "text/plain;charset=UTF-8");
    request.body = nlohmann::json{{"command_type", "launch_application"},
                                  {"file_id", fileId},
                                  {"auth_code", world->cloud().issueAuthorizationCode()},
                                  {"token_scope", "folder"},
                                  {"browser_type", "benchmark"}}
                       .dump();
    nuv::HttpResponse answer;
    client.perform(request, answer);
    if (answer.status != 200 || answer.body.find("\"200\"") == std::string::npos)
        return "the page's request was answered " + std::to_string(answer.status) + " " + answer.body;
    return std::nullopt;
}

void openThroughNuvEdit(benchmark::State& state) {
    if (!haveWorld(state)) return;
    auto client = nuv::makeDefaultHttpClient();
    std::vector<double> times;
    for (auto _ : state) {
        const int n = ++nextFile;
        const std::string fileId = world->addFile(n);
        const auto start = Clock::now();
        const std::optional<std::string> refused = postOpenRequest(*client, fileId);
        const std::optional<std::string> opened = refused ? std::nullopt : world->nextOpened(120s);
        const auto end = Clock::now();
        std::error_code ec;
        if (refused) {
            skip(state, *refused);
            break;
        }
        if (!opened || fs::path(*opened).filename() != "Big " + std::to_string(n) + ".txt" ||
            fs::file_size(*opened, ec) != kFileSize) {
            skip(state, "the editor was not handed the file: " + opened.value_or("nothing"));
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        times.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["median_ms"] = median(times);
    state.SetBytesProcessed(static_cast<std::int64_t>(times.size() * kFileSize));
}

// An access token for curl, from an authorization code of the stand-in; nothing
// when the grant failed, with the answer in `problem`.
std::optional<std::string> accessToken(std::string& problem) {
    auto client = nuv::makeDefaultHttpClient();
    nuv::HttpRequest grant;
    grant.method = "POST";
    grant.url = world->cloud().authBaseURL() + "oauth2/token";
    grant.body = "grant_type=authorization_code&code=" + world->cloud().issueAuthorizationCode() +
                 "&client_id=" + world->cloud().options().clientId +
                 "&client_secret=" + world->cloud().options().clientSecret;
    nuv::HttpResponse tokens;
    client->perform(grant, tokens);
    const nlohmann::json answer = nlohmann::json::parse(tokens.body, nullptr, false);
    if (!answer.contains("access_token") || !answer["access_token"].is_string()) {
        problem = "no token: " + tokens.body;
        return std::nullopt;
    }
    return answer["access_token"].get<std::string>();
}

// The same; nothing after skipping.
std::optional<std::string> accessToken(benchmark::State& state) {
    std::string problem;
    std::optional<std::string> token = accessToken(problem);
    if (!token) skip(state, problem);
    return token;
}

void curlFetch(benchmark::State& state) {
    if (!haveWorld(state)) return;
    const std::string fileId = world->addFile(0);
    const std::optional<std::string> token = accessToken(state);
    if (!token) return;
    const fs::path target = env("HOME") / "curl.out";
    const std::vector<std::string> arguments{
        "-sS", "-o", target.string(), "-H", "Authorization: Bearer " + *token,
        world->cloud().contentBaseURL() + "files/" + fileId + "/content"};
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        Child curl("/usr/bin/curl", arguments, env("HOME") / "curl.err");
        const std::optional<int> status = curl.waitExit(120s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::error_code ec;
        if (status != 0 || fs::file_size(target, ec) != kFileSize) {
            skip(state, "curl failed: " + curl.errorOutput());
            break;
        }
        times.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["median_ms"] = median(times);
    state.SetBytesProcessed(static_cast<std::int64_t>(times.size() * kFileSize));
}

// The value of a "Name:   value kB" line of /proc/<pid>/status.
std::set<std::string> threadsOf(pid_t pid) {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ids.insert(task.path().filename().string());
    return ids;
}

// `size` bytes of a pattern in `path`, written a MiB at a time; the first
// bytes carry `round` so that every round is a new content.
void writePattern(const fs::path& path, std::size_t size, int round, const std::string& prefix = {},
                  const std::string& suffix = {}) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << prefix;
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
    const std::string tag = "round " + std::to_string(round) + "\n";
    for (std::size_t written = 0; written < size; written += chunk.size()) {
        std::string piece = chunk.substr(0, std::min(chunk.size(), size - written));
        if (written == 0) piece.replace(0, std::min(tag.size(), piece.size()), tag.substr(0, piece.size()));
        out << piece;
    }
    out << suffix;
}

// Saves of `size` bytes of a file opened through Nuv Edit, from the end of
// the write to the service holding it as a new version (the wait for the
// save to rest, a second after its last write, included), with Nuv Edit's threads started and its
// peak memory over each, and the versions stored for it; beside curl sending the same bytes in the same
// multipart body to the stand-in. The two take turns in `rounds` rounds.
bool compareSaves(const std::string& label, std::size_t size, int rounds) {
    if (!worldForRounds()) return false;
    auto client = nuv::makeDefaultHttpClient();
    const std::string fileId = world->addFile(++nextFile);
    if (auto refused = postOpenRequest(*client, fileId)) return report(*refused);
    const std::optional<std::string> opened = world->nextOpened(120s);
    if (!opened) return report("the file to save was not opened");
    std::string problem;
    const std::optional<std::string> token = accessToken(problem);
    if (!token) return report(problem);
    const auto editPid = static_cast<pid_t>(
        QDBusConnection::sessionBus().interface()->servicePid(QString::fromLatin1(kEditIdentifier)).value());
    const std::string peerId = world->addFile(++nextFile);
    const std::string boundary = "nuv-bench-boundary";
    const fs::path peerBody = env("HOME") / "curl-upload.body";
    const fs::path staged = env("HOME") / "staged-save";

    nuv::bench::Pair pair;
    std::vector<double> peakMiB, threadsStarted, uploads;
    for (int round = 1; round <= rounds && !pair.failed; ++round) {
        // This round's content, outside the times.
        writePattern(staged, size, round);
        const std::string sha1 = nuv::Encryption::calculateSHA1ofFile(staged);
        pair.failed = !nuv::bench::takeTurns(
            round,
            {[&] {
                 // Nuv Edit: the editor writes the whole file in place.
                 const std::size_t versionsBefore = world->cloud().file(fileId)->versions.size();
                 nuv::testing::resetPeakResident(editPid);
                 const std::set<std::string> before = threadsOf(editPid);
                 std::set<std::string> seen;
                 fs::copy_file(staged, *opened, fs::copy_options::overwrite_existing);
                 const auto start = Clock::now();
                 // Held: the current version is this round's content.
                 auto held = [&] { return world->cloud().file(fileId)->versions.back().sha1 == sha1; };
                 while (!held() && Clock::now() - start < 600s) {
                     for (const std::string& id : threadsOf(editPid))
                         if (!before.count(id)) seen.insert(id);
                     std::this_thread::sleep_for(2ms);
                 }
                 if (!held()) return report("the save was not uploaded");
                 pair.ours.push_back(nuv::bench::millisecondsSince(start));
                 peakMiB.push_back(static_cast<double>(nuv::testing::processStatusKiB(editPid, "VmHWM")) / 1024);
                 threadsStarted.push_back(static_cast<double>(seen.size()));
                 uploads.push_back(static_cast<double>(world->cloud().file(fileId)->versions.size() - versionsBefore));
                 return true;
             },
             [&] {
                 // curl: the same bytes, the same multipart body, straight to the upload URL.
                 writePattern(peerBody, size, round,
                              "\r\n--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n"
                                  "{\"name\":\"Peer.txt\"}\r\n--" +
                                  boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Peer.txt\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n",
                              "\r\n--" + boundary + "--\r\n");
                 const auto start = Clock::now();
                 Child curl("/usr/bin/curl",
                            {"-sSf", "-o", "/dev/null", "-H", "Authorization: Bearer " + *token, "-H",
                             "Content-Type: multipart/form-data; boundary=" + boundary, "-H", "Content-MD5: " + sha1,
                             "-H", "Expect:", "-X", "POST", "-T", peerBody.string(),  // streamed, as ours is
                             world->cloud().uploadBaseURL() + "files/" + peerId + "/content"},
                            env("HOME") / "curl.err");
                 if (curl.waitExit(600s) != 0) return report("curl failed: " + curl.errorOutput());
                 pair.peer.push_back(nuv::bench::millisecondsSince(start));
                 return true;
             }});
    }
    std::error_code ec;
    fs::remove(staged, ec);
    fs::remove(peerBody, ec);
    nuv::bench::printPair(label + ",", "Nuv Edit", "curl", pair, "ms", "(below 1: ours faster)");
    nuv::bench::print(label + ", Nuv Edit's threads started", threadsStarted, "");
    nuv::bench::print(label + ", Nuv Edit's peak resident memory", peakMiB, "MiB");
    nuv::bench::print(label + ", versions Nuv Edit stored", uploads, "", "(1: the save alone)");
    return !pair.failed;
}

// Nuv Edit and the server, as the installer lays them out, with updates off.
bool install(std::string& problem) {
    std::error_code ec;
    fs::create_directories(installed(), ec);
    for (const char* item : {"Nuv Edit.app", "Nuv Local Com Server.app", "nuv-open"}) {
        fs::copy(kApplications / item, installed() / item,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            problem = std::string("cannot install ") + item + ": " + ec.message();
            return false;
        }
    }
    writeText(env("XDG_CONFIG_HOME") / "Nuv/Preferences" / (std::string(kEditIdentifier) + ".plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>UpgradeDisabled</key><true/></dict></plist>\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) runs = 2;
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&count, args.data());
    if (env("HOME").empty() || env("XDG_DATA_HOME").empty() || !QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "run me through cmake/run-isolated.sh: I need my own HOME, XDG folders and bus\n");
        return 1;
    }
    // Hosts other than loopback go to a proxy where nothing listens.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    std::string problem;
    if (!install(problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }

    nuv::bench::printHeader();
    bool ok = compareStarts();
    benchmark::RegisterBenchmark("open/10MiB/NuvEdit", openThroughNuvEdit)
        ->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open/10MiB/curl", curlFetch)
        ->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    const bool smoke = runs == 2;
    nuv::bench::printHeader();
    ok = compareSaves("save 4 MiB", 4u << 20, smoke ? 2 : 9) && ok;
    ok = compareSaves(smoke ? "save 16 MiB" : "save 1 GiB", smoke ? 16u << 20 : 1u << 30, smoke ? 2 : 3) && ok;
    world.reset();
    benchmark::Shutdown();
    return ok && !failed ? 0 : 1;
}
