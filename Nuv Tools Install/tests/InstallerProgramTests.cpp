// The built installer as a child process, without a display, on the test's
// own session bus and folders: refusals without a display, "-silent" and
// "-silent -uninstall", a run killed mid-copy and run again, two runs at
// once, and bundles that run with the build tree out of reach.
//
// The program under test is the built executable and its Frameworks inside a
// test installer whose payload is stand-ins of the suite's programs. Its
// removal quits programs by name: these tests run alone.

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Nuv Tools Install/Nuv Tools Install Source/tests/TestInstaller.h"
#include "platform/Keychain.h"
#include "platform/PropertyList.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/SocketListener.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuiltInstaller = NUV_INSTALLER_BUNDLE;
const fs::path kBuildTree = NUV_BUILD_TREE;

fs::path dataHome() { return fs::path(std::getenv("XDG_DATA_HOME")); }
fs::path installFolder() { return dataHome() / "Nuv" / "Nuv Edit"; }
fs::path lockFile() { return dataHome() / "Nuv" / "Nuv Tools Installer.lock"; }

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s,
                std::chrono::milliseconds step = 20ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

// The processes whose executable lies under `folder`.
std::vector<int> processesUnder(const fs::path& folder) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().rfind(folder.string(), 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
}

// Temporaries of the installer's copies: in `folder` itself (where a copy
// under way keeps its temporary), or anywhere below it. Never throws, also
// while a copy renames or removes what is being walked.
std::vector<std::string> temporariesUnder(const fs::path& folder, bool recursive = true) {
    std::vector<std::string> found;
    std::error_code error;
    auto consider = [&](const fs::path& path) {
        if (path.filename().string().find(".nuv-install-") != std::string::npos) found.push_back(path.string());
    };
    if (!recursive) {
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            consider(it->path());
        return found;
    }
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        consider(it->path());
    return found;
}

bool lockHeld() {
    const int fd = ::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A started child with its standard error in a file.
struct Child {
    pid_t pid = -1;
    fs::path errors;

    int wait(std::chrono::milliseconds limit = 180s) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 20ms);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the installer did not end";
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string errorText() const {
        std::ifstream in(errors);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

class InstallerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(std::getenv("HOME")) / "installer-under-test" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(installFolder());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        for (int pid : processesUnder(installFolder())) ::kill(pid, SIGKILL);
        for (int pid : processesUnder(root_)) ::kill(pid, SIGKILL);
        fs::remove_all(installFolder());
    }

    // The built program in a test installer with stand-ins as its payload.
    fs::path installer(std::uintmax_t extraPayloadBytes = 0) {
        const fs::path bundle = testing::assembleTestInstaller(root_, testing::suiteStandIns("2.5"));
        const fs::path contents = bundle / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::copy_file(kBuiltInstaller / "Contents" / "MacOS" / "Nuv Tools Installer",
                      contents / "MacOS" / "Nuv Tools Installer");
        fs::copy(kBuiltInstaller / "Contents" / "Frameworks", contents / "Frameworks");
        // The canary goes to a port nobody listens on.
        EXPECT_TRUE(plist::writeFileAtomically(contents / "Resources" / "Deployment.plist",
                                               plist::Value(plist::Dictionary{{"MetricsEndpointHost", "127.0.0.1:9"}})));
        if (extraPayloadBytes) {
            // A long copy: bytes that are not a hole in the file.
            std::ofstream out(contents / "Resources" / "Nuv Edit.app" / "Contents" / "Resources" / "large.bin",
                              std::ios::binary);
            std::string block(1 << 20, '\x5a');
            for (std::uintmax_t written = 0; written < extraPayloadBytes; written += block.size()) out << block;
        }
        return contents / "MacOS" / "Nuv Tools Installer";
    }

    Child start(const fs::path& program, std::vector<std::string> arguments) {
        Child child;
        child.errors = root_ / ("stderr-" + std::to_string(++children_));
        child.pid = nuv::testing::startWithErrorsIn(program, arguments, child.errors);
        EXPECT_GT(child.pid, 0);
        return child;
    }
    int run(const fs::path& program, std::vector<std::string> arguments, std::string* errors = nullptr) {
        Child child = start(program, std::move(arguments));
        const int status = child.wait();
        if (errors) *errors = child.errorText();
        return status;
    }

    fs::path root_;
    int children_ = 0;
};

TEST_F(InstallerProgram, DialogsWithoutADisplayRefuseBeforeAnyChange) {
    const fs::path program = installer();
    struct Case {
        std::vector<std::string> arguments;
        const char* platform;  // QT_QPA_PLATFORM, or unset
    };
    const Case cases[] = {
        {{}, nullptr},
        {{}, "offscreen"},
        {{"-uninstall"}, nullptr},  // acts only with "-silent"
        {{"-Silent"}, nullptr},
        {{"--silent", "-local"}, "minimal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " " + (c.platform ? c.platform : "-"));
        if (c.platform) ::setenv("QT_QPA_PLATFORM", c.platform, 1);
        else ::unsetenv("QT_QPA_PLATFORM");
        std::string errors;
        EXPECT_EQ(run(program, c.arguments, &errors), 2);
        EXPECT_NE(errors.find("need a display"), std::string::npos) << errors;
        EXPECT_NE(errors.find("\"-silent\""), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(installFolder()));
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// As root for folders another user owns, the installer refuses before it
// creates anything there (no log, no crash-report folder root would own), and
// says why on standard error: another user's HOME, or root's own HOME with
// XDG folders in another user's home (what `sudo --preserve-env` gives).
TEST_F(InstallerProgram, RootRefusesAnotherUsersFoldersBeforeCreatingAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path program = installer();
    const fs::path home = root_ / "someone";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::vector<const char*> names = {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::vector<std::string> saved;
    for (const char* name : names) saved.push_back(std::getenv(name));
    const std::vector<std::vector<std::string>> cases = {
        {home.string(), (home / ".local/state").string(), (home / ".local/share").string(), saved[3]},
        {saved[0], (home / ".local/state").string(), (home / ".local/share").string(), (home / ".config").string()},
        {saved[0], saved[1], saved[2], (home / ".config").string()},
    };
    for (const auto& values : cases) {
        SCOPED_TRACE(::testing::PrintToString(values));
        for (std::size_t i = 0; i < names.size(); ++i) ::setenv(names[i], values[i].c_str(), 1);
        std::string errors;
        const int status = run(program, {"-silent"}, &errors);
        for (std::size_t i = 0; i < names.size(); ++i) ::setenv(names[i], saved[i].c_str(), 1);
        EXPECT_EQ(status, 2);
        EXPECT_NE(errors.find("which another user owns"), std::string::npos) << errors;
        EXPECT_TRUE(fs::is_empty(home)) << "something was created in the refused home";
        EXPECT_FALSE(fs::exists(installFolder()));
    }
}

// The configuration of a private session bus with no keyring service on it
// (and none it could start), written into `folder`.
fs::path busWithoutKeyring(const fs::path& folder) {
    const fs::path config = folder / "bus-without-keyring.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return config;
}

// In a session without a keyring service (no bus address, a bus that cannot
// be reached, no Secret Service on the bus) no token of Nuv Edit's can be
// there: the removal removes the rest, ends with status 0, and says in one
// line that tokens in another session's keyring, if any, stay there.
TEST_F(InstallerProgram, ARemovalInASessionWithoutAKeyringServiceSucceeds) {
    const fs::path program = installer();
    const fs::path config = busWithoutKeyring(root_);
    const fs::path noRuntime = root_ / "no-runtime";
    fs::create_directories(noRuntime);
    struct Case {
        const char* name;
        const char* busAddress;  // nullptr: unset
        bool privateBus;         // the removal runs on a bus of its own without a keyring service
    };
    const Case cases[] = {
        {"an unreachable bus", "unix:path=/nonexistent/nuv-no-bus", false},
        {"no bus address", nullptr, false},
        {"no keyring service on the bus", nullptr, true},
    };
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtimeSet = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = runtimeSet ? runtimeSet : "";
    const char* displaySet = std::getenv("DISPLAY");
    const std::string display = displaySet ? displaySet : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        ASSERT_EQ(run(program, {"-silent"}, &errors), 0) << errors;
        if (c.busAddress) ::setenv("DBUS_SESSION_BUS_ADDRESS", c.busAddress, 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Where the bus library looks without an address; no display to
        // start a bus for either.
        ::setenv("XDG_RUNTIME_DIR", noRuntime.c_str(), 1);
        ::unsetenv("DISPLAY");
        const int status =
            c.privateBus ? run("/usr/bin/dbus-run-session",
                               {"--config-file=" + config.string(), "--", program.string(), "-silent", "-uninstall"},
                               &errors)
                         : run(program, {"-silent", "-uninstall"}, &errors);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        if (runtimeSet) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        if (displaySet) ::setenv("DISPLAY", display.c_str(), 1);
        EXPECT_EQ(status, 0) << errors;
        EXPECT_NE(errors.find("tokens kept in another session's keyring, if any, stay there"), std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("Still in place"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(installFolder()));
    }
}

// A session bus that takes connections and never answers them (a stopped
// or wedged bus daemon), at a path or over nonce-tcp: the installer's start-up
// gives it up after a bounded handshake and goes on as without a bus; the
// removal removes the rest and ends with status 1, saying that the session
// bus did not answer (the keyring behind it could not be asked).
TEST_F(InstallerProgram, ARemovalOnASessionBusThatNeverAnswersEnds) {
    const fs::path program = installer();
    const fs::path socketPath = root_ / "silent-bus";
    const fs::path nonceFile = root_ / "nonce";
    std::ofstream(nonceFile) << "0123456789abcdef";
    struct Case {
        const char* name;
        int family;
    };
    const Case cases[] = {{"unix:path=", AF_UNIX}, {"nonce-tcp:", AF_INET}};
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* displaySet = std::getenv("DISPLAY");
    const std::string display = displaySet ? displaySet : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        ASSERT_EQ(run(program, {"-silent"}, &errors), 0) << errors;

        std::optional<testing::Listener> silentBus(std::in_place, c.family, socketPath.string());
        const std::string address = c.family == AF_UNIX ? "unix:path=" + socketPath.string()
                                                         : "nonce-tcp:host=127.0.0.1,port=" +
                                                               std::to_string(silentBus->port()) +
                                                               ",noncefile=" + nonceFile.string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::unsetenv("DISPLAY");
        Child removal = start(program, {"-silent", "-uninstall"});
        const int status = removal.wait(120s);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        if (displaySet) ::setenv("DISPLAY", display.c_str(), 1);
        const std::size_t tried = silentBus->connections();
        silentBus.reset();
        fs::remove(socketPath);

        errors = removal.errorText();
        EXPECT_EQ(status, 1) << errors;
        EXPECT_NE(errors.find("Still in place: the sign-in tokens Nuv Edit kept in the keyring (the session bus did "
                              "not answer)"),
                  std::string::npos)
            << errors;
        const std::size_t given = errors.find("going on without a session bus");
        EXPECT_NE(given, std::string::npos) << errors;
        EXPECT_EQ(errors.find("going on without a session bus", given + 1), std::string::npos)
            << "said more than once";
        EXPECT_GT(tried, 0u) << "the bus was never tried";
        EXPECT_FALSE(fs::exists(installFolder()));
    }
}

TEST_F(InstallerProgram, SilentInstallThenSilentUninstall) {
    const fs::path program = installer();
    std::string errors;
    ASSERT_EQ(run(program, {"-silent"}, &errors), 0) << errors;
    for (const char* item : {"Nuv Edit.app", "Nuv Local Com Server.app", "Nuv Device Trust.app",
                             "Nuv Tools Pendra.app", "nuv-open", "Documents"})
        EXPECT_TRUE(fs::exists(installFolder() / item)) << item;
    EXPECT_FALSE(fs::exists(installFolder() / "rollback"));
    EXPECT_TRUE(temporariesUnder(installFolder()).empty());
    // The installed programs were started and hold their names.
    EXPECT_TRUE(eventually([] { return ProcRunningApplications::ownerProcess("com.Nuv.Nuv-Edit") > 0; }));
    EXPECT_TRUE(eventually([] { return ProcRunningApplications::ownerProcess("com.nuv.Nuv-Local-Com-Server") > 0; }));
    const fs::path log = fs::path(std::getenv("XDG_STATE_HOME")) / "Logs" / "Nuv" / "Nuv Edit Installer" /
                         "Nuv Edit Installer.log";
    std::ifstream logFile(log);
    const std::string logText((std::istreambuf_iterator<char>(logFile)), {});
    EXPECT_NE(logText.find("Starting up"), std::string::npos) << log;
    EXPECT_NE(logText.find("Running silent, will automatically update/install"), std::string::npos);

    // A token record Nuv Edit kept in the session's keyring.
    SecretServiceKeychain keychain;
    const GenericPassword token{"Nuv Edit Finder Extension", "file_id - 5",
                                "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems", "", true, "{}"};
    ASSERT_TRUE(keychain.addGenericPassword(token));

    ASSERT_EQ(run(program, {"-uninstall", "-silent"}, &errors), 0) << errors;
    EXPECT_FALSE(fs::exists(installFolder()));
    Error error;
    EXPECT_FALSE(keychain.copyGenericPassword(token.query(), &error));
    EXPECT_EQ(error.code, KeychainStatus::ItemNotFound) << error.description();
    EXPECT_TRUE(eventually([] { return ProcRunningApplications::ownerProcess("com.Nuv.Nuv-Edit") == 0; }));
    EXPECT_TRUE(eventually([] { return processesUnder(installFolder()).empty(); }));
}

TEST_F(InstallerProgram, KilledMidCopyThenRunAgain) {
    const fs::path program = installer(std::uintmax_t{96} << 20);
    Child first = start(program, {"-silent"});
    // Killed while a copy is under way: its temporary is there.
    const bool midCopy = eventually([] { return !temporariesUnder(installFolder(), false).empty(); }, 60s, 1ms);
    ::kill(first.pid, SIGKILL);
    first.wait();
    ASSERT_TRUE(midCopy) << "no copy was seen under way";
    EXPECT_FALSE(fs::exists(installFolder() / "Nuv Edit.app")) << "no half bundle in place";

    std::string errors;
    ASSERT_EQ(run(program, {"-silent"}, &errors), 0) << errors;
    EXPECT_TRUE(temporariesUnder(installFolder()).empty());
    const fs::path large = "Nuv Edit.app/Contents/Resources/large.bin";
    ASSERT_TRUE(fs::exists(installFolder() / large));
    EXPECT_EQ(fs::file_size(installFolder() / large),
              fs::file_size(program.parent_path().parent_path() / "Resources" / large));
    EXPECT_TRUE(fs::exists(installFolder() / "Nuv Local Com Server.app"));
}

TEST_F(InstallerProgram, TwoAtOnceOneRefuses) {
    const fs::path program = installer(std::uintmax_t{64} << 20);
    Child first = start(program, {"-silent"});
    ASSERT_TRUE(eventually([] { return lockHeld(); }, 60s, 2ms));
    std::string errors;
    EXPECT_EQ(run(program, {"-silent"}, &errors), 2) << errors;
    EXPECT_EQ(first.wait(), 0) << first.errorText();
    EXPECT_TRUE(fs::exists(installFolder() / "Nuv Edit.app"));
}

TEST_F(InstallerProgram, BundlesRunWithTheBuildTreeOutOfReach) {
    // Copies of the built bundles, resolved by the dynamic loader: every
    // library of the suite comes from the copy's own Frameworks, nothing from
    // the build tree, and nothing is missing.
    const fs::path applications = kBuiltInstaller.parent_path();
    const fs::path copy = root_ / "copies";
    fs::create_directories(copy);
    for (const char* item : {"Nuv Tools Installer.app", "Nuv Edit.app", "Nuv Local Com Server.app", "nuv-open"})
        fs::copy(applications / item, copy / item, fs::copy_options::recursive);
    std::vector<fs::path> executables{copy / "nuv-open"};
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
        if (entry.path().parent_path().filename() == "MacOS") executables.push_back(entry.path());
    }
    ASSERT_GE(executables.size(), 8u);  // three installer copies of two programs, the extension, ...
    for (const fs::path& executable : executables) {
        SCOPED_TRACE(executable.string());
        const ChildOutput ldd = runChild("/usr/bin/ldd", {executable.string()}, 60s);
        ASSERT_EQ(ldd.exitStatus, 0) << ldd.errorOutput;
        EXPECT_EQ(ldd.output.find("not found"), std::string::npos) << ldd.output;
        EXPECT_EQ(ldd.output.find(kBuildTree.string()), std::string::npos) << ldd.output;
        const ChildOutput dynamic = runChild("/usr/bin/readelf", {"-d", "-W", executable.string()}, 60s);
        EXPECT_EQ(dynamic.output.find(kBuildTree.string()), std::string::npos) << "RUNPATH into the build tree";
        if (executable.filename() == "nuv-open") {
            EXPECT_EQ(dynamic.output.find("libNuvPlatform"), std::string::npos) << "nuv-open loads none of ours";
        }
    }
    // The copied installer starts and answers.
    ::unsetenv("QT_QPA_PLATFORM");
    std::string errors;
    EXPECT_EQ(run(copy / "Nuv Tools Installer.app" / "Contents" / "MacOS" / "Nuv Tools Installer", {}, &errors), 2);
    EXPECT_NE(errors.find("need a display"), std::string::npos) << errors;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace
}  // namespace nuv

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
