// The installed extension program and its client against the cloud stand-in,
// on the test's private session bus: start-up refusals, a stale socket and a
// second instance, activation after --enable and none after --disable, bad
// input, a peer of another user, nuv-collab's exit statuses, and `share`
// opening the browser registered for https.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/ShellTables.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/ExtensionClient.h"
#include "TessaroFinderSyncExtension/ExtensionControl.h"
#include "TessaroFinderSyncExtension/tests/BadInputTable.h"
#include "common/NuvIdentifiers.h"
#include "logging/Encryption.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/PropertyList.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/XdgFolders.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace nuv::finderext {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The build supplies the built bundle's path; SetUpTestSuite copies it into the install location
// once for the whole suite.
const fs::path kBuiltExtension = NUV_BUILT_EXTENSION;

// An unset variable gives an empty path, so paths built from it become relative.
fs::path env(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates any missing parent folders, then replaces the file's content.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Waits for a condition; the bound only ends a wait that would never succeed,
// and is generous because a program's start under sanitizers on a loaded
// machine can take tens of seconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 120s) {
    // The bound ends only a wait that would never succeed; one last check after the deadline
    // decides the result.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The pid that owns `name` on the session bus, or 0.
pid_t busOwner(const std::string& name) {
    // Asks the bus daemon through dbus-send for the pid owning the name. A failed call, which is
    // what happens when nobody owns the name, or a reply without "uint32 " yields 0.
    const ChildOutput out =
        runChild("/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                        "string:" + name},
                 20s);
    const auto at = out.output.find("uint32 ");
    if (out.exitStatus != 0 || at == std::string::npos) return 0;
    // Adding 7 skips the seven characters of "uint32 ", leaving std::stol to parse the number that
    // follows.
    return static_cast<pid_t>(std::stol(out.output.substr(at + 7)));
}

class ExtensionProgramTest : public ::testing::Test {
protected:
    // Copies recursively and overwrites, so a bundle left by an earlier run is replaced by the
    // current build.
    static void SetUpTestSuite() {
        // The suite installs once: Nuv Edit's install folder holds the
        // extension's bundle (a path with a blank in it).
        const fs::path bundle = installedBundle();
        fs::create_directories(bundle.parent_path());
        fs::copy(kBuiltExtension, bundle, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    // Platform services are reset, then installed: XDG folders, the Secret Service keychain, a
    // manual run loop on this thread, in-memory preferences, a fixed operating system, spawned
    // child processes and a main bundle. The order matters because ops needs folders, makeConfig
    // needs cloud, and auth needs config and ops.
    void SetUp() override {
        Platform::reset();
        folders = std::make_shared<XdgFolders>();
        Platform::setFolders(folders);
        Platform::set<Keychain>(std::make_shared<SecretServiceKeychain>());
        loop->setMainThread();
        Platform::setRunLoop(loop);
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::set<OperatingSystem>(std::make_shared<nuv::FixedOperatingSystem>("12"));
        Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
        Platform::setMainBundle(Bundle("/nowhere/Nuv Edit.app",
                                       plist::Dictionary{{"CFBundleIdentifier", "com.Nuv.Nuv-Edit"},
                                                         {"CFBundleShortVersionString", "3.1.0"}}));
        ops = std::make_unique<NUVLocalFileOperations>(*folders, &watchers);
        cloud = std::make_unique<standin::CloudStandin>(standin::Options{.dataFolder = data.path()});
        config = makeConfig();
        auth = std::make_unique<NUVAuthenticationManager>(
            NUVCloudServices{config, ops.get(), http, &transfers, &notifications});
        // The same app configuration, pointing at the test cloud's URLs and client credentials, is
        // written into the installed bundle's Resources folder.
        writeText(installedBundle() / "Contents" / "Resources" / "AppConfig.plist",
                  plist::toXml(plist::Value(appConfig())));
    }

    // Every instance is ended and the activation entries removed before the cloud goes, so no
    // extension still talks to it.
    void TearDown() override {
        stopExtension();
        disableExtension(userDataHome());
        cloud.reset();
        Platform::reset();
    }

    // The install path lies under XDG_DATA_HOME, and its "Nuv Edit" parts contain blanks.
    static fs::path installedBundle() {
        return env("XDG_DATA_HOME") / "Nuv" / "Nuv Edit" / "Nuv Edit.app" / "Contents" / "PlugIns" /
               "NuvEditFinderExtension.appex";
    }
    static fs::path extension() { return installedBundle() / "Contents" / "MacOS" / "NuvEditFinderExtension"; }
    static fs::path client() { return installedBundle() / "Contents" / "MacOS" / "nuv-collab"; }
    // The extension's socket lives in the Nuv folder of XDG_RUNTIME_DIR.
    static fs::path socket() { return env("XDG_RUNTIME_DIR") / "Nuv" / kSocketFileName; }

    plist::Dictionary appConfig() const {
        return {{"authenticationBaseURL", cloud->authBaseURL()},
                {"contentBaseURL", cloud->contentBaseURL()},
                {"uploadBaseURL", cloud->uploadBaseURL()},
                {"connectivityCheckURL", cloud->connectivityCheckURL()},
                {"client_id", cloud->options().clientId},
                {"client_secret", cloud->options().clientSecret},
                {"redirect_uri", "https://app.nuv.example/nuvedit/oauth"}};
    }
    // The deployment adds the environment prefix, the opt-in path segment and the service domain
    // on top of the app configuration.
    std::shared_ptr<NUVAppConfig> makeConfig() {
        plist::Dictionary deployment{{"CollaborationEnvironmentPrefix", cloud->options().environmentPrefix},
                                     {"OptInStatusPathSegment", cloud->options().optInSegment},
                                     {"ServiceDomain", "nuv.example"}};
        return std::make_shared<NUVAppConfig>(appConfig(), Deployment(deployment));
    }

    // A document opened through Nuv Edit: working copy, record and tokens.
    fs::path opened(const std::string& name, const std::string& content, std::string* id) {
        *id = cloud->addFile(name, content);
        ops->createControlFolderForFileId(*id);
        const fs::path folder = *ops->createDocumentFolderForFileId(*id);
        writeText(folder / name, content);
        ops->saveControl(*id, kFileNameControlFieldName, plist::Value(name));
        ops->saveControl(*id, kSHA1ControlFieldName, plist::Value(Encryption::calculateSHA1ofData(content)));
        ops->saveControl(*id, kOwnerIdControlFieldName, plist::Value(cloud->defaultUserId()));
        ops->saveControl(*id, kOwnerNameControlFieldName, plist::Value(std::string("Ann Lee")));
        ops->saveControl(*id, kUserIdControlFieldName, plist::Value(cloud->defaultUserId()));
        ops->saveControl(*id, kSharedLinkControlFieldName, plist::Value(std::string()));
        Error error;
        EXPECT_TRUE(auth->procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), *id, &error))
            << error.description();
        return folder / name;
    }

    // --- the program

    ChildOutput run(const fs::path& program, std::vector<std::string> arguments,
                    std::chrono::milliseconds limit = 120s) {
        // The default limit is 120 seconds, matching eventually's generous bound.
        return runChild(program, arguments, limit);
    }

    // Starts the program as the bus would, but as our child.
    pid_t startDirectly() {
        // Forks and execs the extension with no arguments. If exec fails, the child calls
        // _exit(127), which skips the parent's exit handlers and buffered output. The pid is kept
        // so stopExtension can end and reap it.
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string program = extension().string();
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        started.push_back(child);
        return child;
    }

    // Each probe opens a new connection and asks for the supported service names of "/". Any reply
    // within 20 seconds counts, whether or not the request was refused.
    bool serving() {
        ExtensionClient probe;
        if (!probe.connect(socket())) return false;
        auto reply = probe.call(kSupportedServiceNamesOp, {{"item", "/"}}, 20s);
        return reply.has_value();
    }

    // Ends every instance: ours, and the one the bus started (asked again
    // until the name is free, so an instance still starting is ended too).
    void stopExtension() {
        // Children this fixture started are sent SIGTERM and reaped first. The bus owner is then
        // killed repeatedly until nobody owns the name and no socket entry remains; symlink_status
        // also catches a dangling link.
        for (pid_t child : started) {
            ::kill(child, SIGTERM);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        started.clear();
        EXPECT_TRUE(eventually([] {
            const pid_t owner = busOwner(kNuvEditFinderExtensionBundleIdentifier);
            if (owner) ::kill(owner, SIGTERM);
            return owner == 0 && !fs::exists(fs::symlink_status(socket()));
        }));
    }

    nuv::testing::TemporaryDirectory data{"nuv-ext-cloud"};
    std::shared_ptr<XdgFolders> folders;
    DirectoryWatcherTable watchers;
    std::unique_ptr<NUVLocalFileOperations> ops;
    std::unique_ptr<standin::CloudStandin> cloud;
    std::shared_ptr<NUVAppConfig> config;
    std::shared_ptr<HttpClient> http = makeDefaultHttpClient();
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    NUVDataTransfers transfers{std::make_shared<nuv::testing::RecordingTransfersPresenter>()};
    NUVUserNotifications notifications{std::make_shared<nuv::testing::RecordingUserNotificationPresenter>()};
    std::unique_ptr<NUVAuthenticationManager> auth;
    std::vector<pid_t> started;
};

// Each row runs the extension through env(1) with a changed environment: the variable unset, a
// relative value, or the socket folder replaced by a symlink. Each must exit 1, name the cause on
// stderr, and never take the bus name.
TEST_F(ExtensionProgramTest, StartUpRefusesWithoutAPrivateRuntimeFolder) {
    const fs::path elsewhere = env("XDG_RUNTIME_DIR") / "elsewhere";
    fs::create_directories(elsewhere);
    struct Row {
        const char* name;
        std::vector<std::string> environment;  // for env(1)
        std::function<void()> prepare;
        const char* said;
    };
    const Row rows[] = {
        {"XDG_RUNTIME_DIR unset", {"-u", "XDG_RUNTIME_DIR"}, [] {}, "XDG_RUNTIME_DIR"},
        {"XDG_RUNTIME_DIR relative", {"XDG_RUNTIME_DIR=run"}, [] {}, "XDG_RUNTIME_DIR"},
        {"socket folder a symlink", {}, [&] {
             // The real socket folder is removed and replaced by a symlink to elsewhere, which
             // must be rejected as not a real folder.
             fs::remove_all(socket().parent_path());
             fs::create_directory_symlink(elsewhere, socket().parent_path());
         },
         "not a real folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        std::vector<std::string> arguments = row.environment;
        arguments.push_back(extension().string());
        const ChildOutput out = run("/usr/bin/env", arguments);
        EXPECT_EQ(out.exitStatus, 1) << out.errorOutput;
        EXPECT_NE(out.errorOutput.find(row.said), std::string::npos) << out.errorOutput;
        EXPECT_EQ(busOwner(kNuvEditFinderExtensionBundleIdentifier), 0);
    }
    // fs::remove deletes the symlink itself. elsewhere staying empty shows nothing was created
    // through the link.
    fs::remove(socket().parent_path());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The socket file is bound and then closed without unlink, leaving an entry nobody listens on. The
// first instance must replace it and serve.
TEST_F(ExtensionProgramTest, StaleSocketIsReplacedAndASecondInstanceEndsAtOnce) {
    fs::create_directories(socket().parent_path());
    fs::permissions(socket().parent_path(), fs::perms(0700));
    fs::remove(socket());
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const pid_t first = startDirectly();
    ASSERT_TRUE(eventually([] { return busOwner(kNuvEditFinderExtensionBundleIdentifier) != 0; }));
    EXPECT_EQ(busOwner(kNuvEditFinderExtensionBundleIdentifier), first);
    EXPECT_TRUE(serving());

    // A second instance returns 0 while the first keeps the name and goes on serving.
    const ChildOutput second = run(extension(), {});
    EXPECT_EQ(second.exitStatus, 0) << second.errorOutput;
    EXPECT_TRUE(serving());
    EXPECT_EQ(busOwner(kNuvEditFinderExtensionBundleIdentifier), first);

    // SIGTERM ends it, status 0, its socket gone.
    ::kill(first, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    // The child was already reaped, so it is dropped from started so stopExtension does not wait
    // on it again.
    started.clear();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
    const std::string log = readText(env("XDG_STATE_HOME") / "Logs" / "Nuv" / "Nuv Edit" / "NuvEditFinderExtension.log");
    EXPECT_NE(log.find("### Nuv Edit Finder extension started"), std::string::npos);
}

// --enable writes an activation file whose Exec quotes the program path in single quotes because
// of its blanks. It also writes share and update scripts and a service menu, each executable by
// its owner and naming the client. The menu lists the Keynote MIME type.
TEST_F(ExtensionProgramTest, EnableActivatesThroughTheBusAndDisableEndsActivation) {
    const ChildOutput enabled = run(extension(), {"--enable"});
    ASSERT_EQ(enabled.exitStatus, 0) << enabled.errorOutput;
    const ExtensionEntries entries = extensionEntries(userDataHome());
    EXPECT_NE(readText(entries.activationFile).find("Exec='" + extension().string() + "'\n"), std::string::npos)
        << readText(entries.activationFile);
    for (const fs::path& entry : {entries.shareScript, entries.updateScript, entries.serviceMenu}) {
        SCOPED_TRACE(entry.string());
        EXPECT_TRUE((fs::status(entry).permissions() & fs::perms::owner_exec) != fs::perms::none);
        EXPECT_NE(readText(entry).find(client().string()), std::string::npos);
    }
    EXPECT_NE(readText(entries.serviceMenu).find("application/vnd.apple.keynote"), std::string::npos);
    // The bus started it as --enable returned.
    EXPECT_NE(busOwner(kNuvEditFinderExtensionBundleIdentifier), 0);
    EXPECT_TRUE(serving());

    // Ended, it is started again by the client.
    stopExtension();
    std::string id;
    const fs::path document = opened("Deck.key", "v1", &id);
    ChildOutput out = run(client(), {"attributes", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    EXPECT_NE(busOwner(kNuvEditFinderExtensionBundleIdentifier), 0);

    // Disabled: nothing starts it; the client says it is unreachable.
    stopExtension();
    // After --disable, all four entries are gone. The client exits 3 and says the extension is
    // unreachable, with no owner and no socket left behind.
    const ChildOutput disabled = run(extension(), {"--disable"});
    EXPECT_EQ(disabled.exitStatus, 0) << disabled.errorOutput;
    for (const fs::path& entry : {entries.activationFile, entries.shareScript, entries.updateScript, entries.serviceMenu})
        EXPECT_FALSE(fs::exists(entry)) << entry;
    out = run(client(), {"attributes", document.string()});
    EXPECT_EQ(out.exitStatus, 3) << out.errorOutput;
    EXPECT_NE(out.errorOutput.find("unreachable"), std::string::npos);
    EXPECT_EQ(busOwner(kNuvEditFinderExtensionBundleIdentifier), 0);
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ExtensionProgramTest, BadInputAgainstTheProgram) {
    std::string id;
    const fs::path document = opened("Deck.key", "v1", &id);
    startDirectly();
    ASSERT_TRUE(eventually([this] { return serving(); }));
    // The lambda makes a listener endpoint for the collaboration service on demand. It returns the
    // endpoint string, or an empty string when the call fails or is refused.
    testing::runBadInputTable(socket(), document.string(), [&] {
        ExtensionClient maker;
        EXPECT_TRUE(maker.connect(socket()));
        auto made = maker.call(kMakeListenerEndpointOp,
                               {{"serviceName", kCollaborationServiceName}, {"item", document.string()}}, 60s);
        EXPECT_TRUE(made && !made->refused());
        return made && !made->refused() ? made->result()["endpoint"].get<std::string>() : std::string();
    });
    testing::checkCutOffFrame(socket());
    // Still serving after all of it.
    EXPECT_TRUE(serving());
}

// Needs root to switch to another uid. The loop gives 0711 to the socket folder, XDG_RUNTIME_DIR
// and its parent, so other users may pass through but not list them. The socket gets 0777 so the
// connect itself is allowed.
TEST_F(ExtensionProgramTest, PeerOfAnotherUserIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    startDirectly();
    ASSERT_TRUE(eventually([this] { return serving(); }));
    for (fs::path folder = socket().parent_path(); folder != env("XDG_RUNTIME_DIR").parent_path().parent_path();
         folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0711));
    fs::permissions(socket(), fs::perms(0777));
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's status says how it ended: 10 if the identity switch fails, 11 if connect
        // fails, 12 if it got an answer, 13 if it is still connected without one, and 0 only when
        // the connection was closed unread.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        ExtensionClient other;
        if (!other.connect(socket(), nullptr, false)) _exit(11);
        other.send(Json{{"id", 1}, {"op", kSupportedServiceNamesOp}, {"item", "/"}});
        const bool answered = other.receive(60s).has_value();
        _exit(answered ? 12 : (other.isConnected() ? 13 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The socket folder goes back to 0700, and the instance must still serve after the foreign
    // peer.
    fs::permissions(socket().parent_path(), fs::perms(0700));
    EXPECT_TRUE(serving());
}

// Link.key gets its shared link after opened() has recorded it empty, and only Deck.key has an
// opt-in status on the cloud.
TEST_F(ExtensionProgramTest, ClientStatusesAndWhatItPrints) {
    ASSERT_EQ(run(extension(), {"--enable"}).exitStatus, 0);
    std::string id, sharedId;
    const fs::path document = opened("Deck.key", "v1", &id);
    const fs::path viaLink = opened("Link.key", "v1", &sharedId);
    ops->saveControl(sharedId, kSharedLinkControlFieldName, plist::Value(std::string("https://nuv.example/s/abc")));
    cloud->setOptInStatus(id, true, false, "https://app.nuv.example/privacy");

    // 0: every key of a document; 2: an item outside the working folder.
    ChildOutput out = run(client(), {"attributes", document.string(), "/etc/passwd"});
    EXPECT_EQ(out.exitStatus, 2) << out.errorOutput;
    std::istringstream lines(out.output);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    Json first = Json::parse(line);
    EXPECT_EQ(first["item"], document.string());
    EXPECT_EQ(first["values"]["NSURLDocumentIdentifierKey"], id);
    EXPECT_EQ(first["values"]["NSURLUbiquitousSharedItemCurrentUserRoleKey"], "NSURLUbiquitousSharedItemRoleOwner");
    EXPECT_EQ(first["values"].size(), 9u);
    ASSERT_TRUE(std::getline(lines, line));
    Json second = Json::parse(line);
    EXPECT_EQ(second["item"], "/etc/passwd");
    EXPECT_TRUE(second["refused"].is_string());

    // --print writes the sharing URL instead of opening it. The document with a shared link fails
    // with status 1 and says why.
    out = run(client(), {"share", "--print", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    EXPECT_EQ(out.output, "https://app.nuv.example/file/" + id + "/collaborators\n");
    // Opened through a shared link: no sharing URL, and why.
    out = run(client(), {"share", "--print", viaLink.string()});
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_NE(out.errorOutput.find("shared link"), std::string::npos) << out.errorOutput;

    // Privacy is printed as JSON with both flags and the settings URL, and no access token.
    out = run(client(), {"privacy", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    const Json privacy = Json::parse(out.output);
    EXPECT_EQ(privacy["ownerAllowed"], true);
    EXPECT_EQ(privacy["userAllowed"], false);
    EXPECT_EQ(privacy["privacySettingsURL"], "https://app.nuv.example/privacy");
    EXPECT_EQ(out.output.find("accessToken"), std::string::npos);

    // 1: the service cannot say which revision is current.
    cloud->failNext({.status = 500, .endpoint = "info", .count = 20});
    out = run(client(), {"update", document.string()});
    EXPECT_EQ(out.exitStatus, 1) << out.output;
    EXPECT_NE(out.errorOutput.find(std::string(kNuvEditFinderExtensionBundleIdentifier) + " -1"), std::string::npos)
        << out.errorOutput;
    cloud->clearFailures();

    // 0: a collaborator's version is brought in; nothing is uploaded.
    cloud->addVersion(id, "v2 from a collaborator");
    out = run(client(), {"update", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    EXPECT_EQ(readText(document), "v2 from a collaborator");
    for (const auto& request : cloud->requests()) EXPECT_NE(request.endpoint, "upload");

    // --notify: printed while no notification server answers, a notice once one does.
    out = run(client(), {"--notify", "update", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    EXPECT_EQ(out.output, "Deck.key is the latest revision\n");
    const pid_t notifications = ::fork();
    if (notifications == 0) {
        ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon",
                static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(eventually([] { return busOwner("org.freedesktop.Notifications") != 0; }));
    out = run(client(), {"--notify", "update", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    EXPECT_EQ(out.output, "");
    const ChildOutput calls =
        run("/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                                   "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock.GetMethodCalls",
                                   "string:Notify"});
    EXPECT_NE(calls.output.find("Deck.key is the latest revision"), std::string::npos) << calls.output;
    ::kill(notifications, SIGTERM);
    ::waitpid(notifications, nullptr, 0);

    // Usage: refused before anything.
    EXPECT_EQ(run(client(), {"share", document.string(), document.string()}).exitStatus, 2);
    EXPECT_EQ(run(client(), {"bogus", document.string()}).exitStatus, 2);
}

// A desktop entry and mimeapps.list make a script the https and http handler; the script appends
// its arguments to opened.txt. The share command must open the document's sharing URL through it.
// The reads use eventually because the browser runs separately, and mimeapps.list is removed
// afterwards.
TEST_F(ExtensionProgramTest, ShareOpensTheBrowserRegisteredForHttps) {
    const fs::path opened_ = env("XDG_DATA_HOME") / "test-browser" / "opened.txt";
    const fs::path script = env("XDG_DATA_HOME") / "test-browser" / "browser.sh";
    writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    writeText(env("XDG_DATA_HOME") / "applications" / "nuv-test-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    writeText(env("XDG_CONFIG_HOME") / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=nuv-test-browser.desktop\n"
              "x-scheme-handler/http=nuv-test-browser.desktop\n");
    ASSERT_EQ(run(extension(), {"--enable"}).exitStatus, 0);
    std::string id;
    const fs::path document = opened("Deck.key", "v1", &id);
    const ChildOutput out = run(client(), {"share", document.string()});
    EXPECT_EQ(out.exitStatus, 0) << out.errorOutput;
    EXPECT_TRUE(eventually([&] { return fs::exists(opened_); }));
    EXPECT_TRUE(eventually([&] {
        return readText(opened_) == "https://app.nuv.example/file/" + id + "/collaborators\n";
    })) << readText(opened_);
    fs::remove(env("XDG_CONFIG_HOME") / "mimeapps.list");
}

}  // namespace
}  // namespace nuv::finderext
