#pragma once

// Nuv Edit end to end: the suite installed from the build tree into the
// test's own XDG tree as the installer lays it out, pointed at the local
// stand-in of the cloud service, with a test editor as the default
// application of text files, the programs as real processes, and a page's
// request posted to the local communication server.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/HttpClient.h"
#include "platform/PropertyList.h"
#include "platform/testing/LoopbackListeners.h"
#include "platform/tests/BusTestSupport.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace nuv::endtoend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree's Applications folder: the bundles and the launcher.
inline const fs::path BuiltApplications = NUV_BUILT_APPLICATIONS;

inline constexpr const char* NuvEditIdentifier = "com.Nuv.Nuv-Edit";
inline constexpr const char* ServerIdentifier = "com.nuv.Nuv-Local-Com-Server";
inline constexpr const char* PageOrigin = "https://app.nuv.example";
inline constexpr const char* RedirectUri = "https://app.nuv.example/nuvedit/oauth";
inline constexpr const char* EditorLine = "A line from the editor\n";

inline fs::path env(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls `done` every 50 ms (turning the Qt loop) until it holds or `limit` passes.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return bustest::waitUntil(done, limit);
}

// --- where things lie -------------------------------------------------------

inline fs::path installFolder() { return env("XDG_DATA_HOME") / "Nuv" / "Nuv Edit"; }
inline fs::path nuvEditBundle() { return installFolder() / "Nuv Edit.app"; }
inline fs::path serverBundle() { return installFolder() / "Nuv Local Com Server.app"; }
inline fs::path nuvEditExecutable() { return nuvEditBundle() / "Contents" / "MacOS" / "Nuv Edit"; }
inline fs::path documentFolder(const std::string& fileId) { return installFolder() / "Documents" / fileId; }
inline fs::path nuvEditLog() { return env("XDG_STATE_HOME") / "Logs" / "Nuv" / "Nuv Edit" / "Nuv Edit.log"; }
inline fs::path serverLog() {
    return env("XDG_STATE_HOME") / "Logs" / "Nuv" / "Nuv Local Com Server" / "Nuv Local Com Server.log";
}
inline fs::path crashReports() { return env("XDG_STATE_HOME") / "Nuv" / "CrashReports"; }
inline fs::path editorFolder() { return env("XDG_DATA_HOME") / "test-editor"; }
inline fs::path editorLog() { return editorFolder() / "opened.log"; }

// The names of the plain files in `folder` (none when it is missing).
inline std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool logHas(const std::string& text) { return readText(nuvEditLog()).find(text) != std::string::npos; }

// --- the installed suite ----------------------------------------------------

// Copies Nuv Edit, the server and the launcher from the build tree into
// "Nuv/Nuv Edit" under the user's Application Support folder, gives Nuv Edit
// an AppConfig for the stand-in and keeps every program's metrics posts on the
// loopback interface.
inline void installSuite(const standin::CloudStandin& cloud) {
    fs::create_directories(installFolder());
    for (const char* item : {"Nuv Edit.app", "Nuv Local Com Server.app", "nuv-open"})
        fs::copy(BuiltApplications / item, installFolder() / item,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing);

    const plist::Dictionary appConfig{{"authenticationBaseURL", cloud.authBaseURL()},
                                      {"contentBaseURL", cloud.contentBaseURL()},
                                      {"uploadBaseURL", cloud.uploadBaseURL()},
                                      {"connectivityCheckURL", cloud.connectivityCheckURL()},
                                      {"client_id", cloud.options().clientId},
                                      {"client_secret", cloud.options().clientSecret},
                                      {"redirect_uri", RedirectUri}};
    writeText(nuvEditBundle() / "Contents" / "Resources" / "AppConfig.plist", plist::toXml(plist::Value(appConfig)));

    // Metrics would go to the deployment's host; here they stop at a closed
    // loopback port.
    for (const fs::path& bundle : {nuvEditBundle(), serverBundle()}) {
        const fs::path file = bundle / "Contents" / "Resources" / "Deployment.plist";
        std::optional<plist::Value> deployment = plist::readFile(file);
        ASSERT_TRUE(deployment && deployment->dictionary()) << file;
        (*deployment->dictionary())["MetricsEndpointHost"] = plist::Value("127.0.0.1:9");
        writeText(file, plist::toXml(*deployment));
    }
}

inline void writePreferences(const std::string& domain, const plist::Dictionary& values) {
    writeText(env("XDG_CONFIG_HOME") / "Nuv" / "Preferences" / (domain + ".plist"),
              plist::toXml(plist::Value(values)));
}

// Nuv Edit checks for no update; the server also allows the pages of
// `partnerDomain` (pages there need the user's consent).
inline void writeSuitePreferences(const std::string& partnerDomain) {
    writePreferences(NuvEditIdentifier, {{"UpgradeDisabled", true}});
    writePreferences(ServerIdentifier, {{"Domains", plist::Array{plist::Value(partnerDomain)}}});
}

// The test editor, the default application of text files: it notes each file
// it gets with the SHA-1 of what it read, waits two seconds, appends a line
// and saves by writing a hidden file beside the original and renaming it over
// the original, as editors do.
inline void registerTestEditor() {
    const fs::path script = editorFolder() / "test-editor.sh";
    writeText(script,
              "#!/bin/sh\n"
              "log='" + editorLog().string() + "'\n"
              "for file in \"$@\"; do\n"
              "  printf 'opened\\t%s\\t%s\\n' \"$file\" \"$(sha1sum < \"$file\" | cut -c1-40)\" >> \"$log\"\n"
              "done\n"
              "sleep 2\n"
              "for file in \"$@\"; do\n"
              "  temp=\"$(dirname \"$file\")/.$(basename \"$file\").editor-$$\"\n"
              "  cat \"$file\" > \"$temp\" && printf 'A line from the editor\\n' >> \"$temp\" &&\n"
              "  mv -f \"$temp\" \"$file\" &&\n"
              "  printf 'saved\\t%s\\n' \"$file\" >> \"$log\"\n"
              "done\n");
    fs::permissions(script, fs::perms::owner_all);
    writeText(env("XDG_DATA_HOME") / "applications" / "nuv-test-editor.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=" + script.string() +
                  " %f\nMimeType=text/plain;\n");
    writeText(env("XDG_CONFIG_HOME") / "mimeapps.list",
              "[Default Applications]\ntext/plain=nuv-test-editor.desktop\n");
}

// What the editor noted about `file`: whether it got it (and the SHA-1 of
// what it read) and whether it saved it.
struct EditorRecord {
    std::optional<std::string> openedSha1;
    bool saved = false;
};

inline EditorRecord editorRecord(const fs::path& file) {
    EditorRecord record;
    std::istringstream lines(readText(editorLog()));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() == 3 && fields[0] == "opened" && fields[1] == file.string()) record.openedSha1 = fields[2];
        if (fields.size() == 2 && fields[0] == "saved" && fields[1] == file.string()) record.saved = true;
    }
    return record;
}

inline bool editorGotAnything() { return !readText(editorLog()).empty(); }

// --- the session bus ---------------------------------------------------------

inline QDBusConnectionInterface& bus() { return *QDBusConnection::sessionBus().interface(); }

inline bool nameHasOwner(const char* name) { return bus().isServiceRegistered(QString::fromUtf8(name)); }

inline std::optional<unsigned> ownerPid(const char* name) {
    const QDBusReply<uint> reply = bus().servicePid(QString::fromUtf8(name));
    if (!reply.isValid()) return std::nullopt;
    return reply.value();
}

// The notification server: python3-dbusmock's template, on the test's bus.
class NotificationServer {
public:
    NotificationServer()
        : child_("/usr/bin/python3", {"-m", "dbusmock", "--template", "notification_daemon"},
                 env("HOME") / "dbusmock-stderr.txt") {
        running_ = waitUntil([] { return nameHasOwner("org.freedesktop.Notifications"); }, 30s);
    }
    bool running() const { return running_; }
    std::string errorOutput() const { return child_.errorOutput(); }

    struct Notice {
        std::string application;
        std::string title;
        std::string body;
    };

    // The Notify calls the server got, in order (org.freedesktop.DBus.Mock's GetCalls).
    std::vector<Notice> notices() const {
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetCalls"));
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
        std::vector<Notice> notices;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return notices;
        const QDBusArgument calls = reply.arguments().at(0).value<QDBusArgument>();
        calls.beginArray();
        while (!calls.atEnd()) {
            qulonglong time = 0;
            QString method;
            QList<QVariant> arguments;
            calls.beginStructure();
            calls >> time >> method;
            calls.beginArray();
            while (!calls.atEnd()) {
                QDBusVariant value;
                calls >> value;
                arguments.push_back(value.variant());
            }
            calls.endArray();
            calls.endStructure();
            if (method == QLatin1String("Notify") && arguments.size() >= 5)
                notices.push_back({arguments[0].toString().toStdString(), arguments[3].toString().toStdString(),
                                   arguments[4].toString().toStdString()});
        }
        calls.endArray();
        return notices;
    }

private:
    bustest::Child child_;
    bool running_ = false;
};

// --- the programs ------------------------------------------------------------

// The installed Nuv Edit as a child of the test.
class NuvEditProcess {
public:
    NuvEditProcess() : child_(nuvEditExecutable(), {}, env("HOME") / ("nuv-edit-stderr-" + std::to_string(++count()) + ".txt")) {}

    int pid() const { return child_.pid(); }
    std::optional<int> waitExit(std::chrono::milliseconds limit) { return child_.waitExit(limit); }
    std::string errorOutput() const { return child_.errorOutput(); }
    void signal(int number) { ::kill(child_.pid(), number); }

    // Waits until it has finished launching (owns its name) and the server
    // it launched listens on 17223; says what is missing otherwise. The
    // bounds are generous: a start under sanitizers on a loaded machine has
    // taken over a minute.
    ::testing::AssertionResult waitUntilServing() {
        if (!waitUntil([&] { return ownerPid(NuvEditIdentifier) == static_cast<unsigned>(pid()); }, 180s))
            return ::testing::AssertionFailure() << "Nuv Edit did not claim its name: " << errorOutput();
        // The server claims its name once it listens.
        std::optional<unsigned> server, listener;
        if (!waitUntil([&] { return (server = ownerPid(ServerIdentifier)).has_value(); }, 180s))
            return ::testing::AssertionFailure() << "the server did not start";
        waitUntil([&] {
            const auto pid = nuv::testing::listeningProcess(17223);
            listener = pid ? std::optional<unsigned>(static_cast<unsigned>(*pid)) : std::nullopt;
            return listener == server;
        }, 2s);
        if (listener == server) return ::testing::AssertionSuccess();
        // What the server said about its ports.
        std::string portLines;
        std::istringstream log(readText(serverLog()));
        for (std::string line; std::getline(log, line);)
            if (line.find("1722") != std::string::npos) portLines += line + "\n";
        if (!listener)
            return ::testing::AssertionFailure() << "nothing listens on 17223: the server Nuv Edit launched ("
                                                 << *server << ") found the port taken\n" << portLines;
        return ::testing::AssertionFailure()
               << "port 17223 is held by process " << *listener << ", not by the server Nuv Edit launched ("
               << *server << "): another test of the fixed ports runs\n" << portLines;
    }

private:
    static int& count() {
        static int n = 0;
        return n;
    }
    bustest::Child child_;
};

// Ends every process whose program lies in the install folder: the server and
// any Nuv Edit that the server started. They are not the test's children.
inline void endInstalledPrograms() {
    auto installed = [] {
        std::vector<pid_t> pids;
        std::error_code ec;
        const std::string folder = installFolder().string() + "/";
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkError;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
            if (!linkError && exe.string().rfind(folder, 0) == 0) pids.push_back(std::stoi(name));
        }
        return pids;
    };
    for (pid_t pid : installed()) ::kill(pid, SIGTERM);
    if (!waitUntil([&] { return installed().empty(); }, 10s))
        for (pid_t pid : installed()) ::kill(pid, SIGKILL);
    waitUntil([&] { return installed().empty(); }, 10s);
}

// --- a page's request --------------------------------------------------------

struct PageAnswer {
    long status = 0;
    std::optional<std::string> allowOrigin;
    std::string body;
};

// What the web application's page posts to open a stored file.
inline std::string launchRequest(const std::string& fileId, const std::string& authCode) {
    return nlohmann::json{{"command_type", "launch_application"},
                          {"file_id", fileId},
                          {"auth_code", authCode},
                          {"token_scope", "folder"},
                          {"shared_link", ""},
                          {"browser_type", "Chrome"},
                          {"timestamp", 1700000000000}}
        .dump();
}

// Posts `body` to the server's application route as a page of `origin` does.
// The time-out parameter gives Nuv Edit ample time for its answer on a busy
// machine.
inline std::optional<PageAnswer> postFromPage(const std::string& body, const std::string& origin = PageOrigin) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:17223/application_request?application=NuvEdit&timeout=30";
    request.headers.set("Origin", origin);
    request.headers.set("Content-Type", "text/plain;charset=UTF-8");
    request.body = body;
    HttpResponse response;
    HttpTransfer transfer;
    transfer.timeLimit = 60s;
    Error error;
    if (makeDefaultHttpClient()->perform(request, response, transfer, &error) != HttpOutcome::Completed) {
        ADD_FAILURE() << "the post failed: " << error.description();
        return std::nullopt;
    }
    return PageAnswer{response.status, response.headers.value("Access-Control-Allow-Origin"), response.body};
}

inline const char* const OkReply = "Could decode launch_application.";

}  // namespace nuv::endtoend
