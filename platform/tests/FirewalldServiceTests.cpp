// firewalld's state on a private system bus, served by python3-dbusmock, and
// the firewall check over it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nuv-device-trust/Classes/Mac/NUVFirewallCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "platform/linux/FirewalldService.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FakeChildProcesses.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// Serves three roles: the bus name the mock claims, the interface its properties live on, and the
// destination of every gdbus call.
const std::string kName = "org.fedoraproject.FirewallD1";
const std::string kPath = "/org/fedoraproject/FirewallD1";

// Polls `condition` for up to 20 seconds.
template <class Condition>
bool eventually(Condition condition) {
    // Checks every 50 ms; after the deadline one last check runs, so a condition that turns true
    // right at the end still counts.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// Prepends "call --system", so each call goes to the private bus that DBUS_SYSTEM_BUS_ADDRESS
// names once SetUpTestSuite has set it; each call may run for up to 20 seconds.
ChildOutput gdbus(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"call", "--system"});
    return runChild("/usr/bin/gdbus", arguments, 20s);
}

bool nameHasOwner() {
    const ChildOutput out = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                   "--method", "org.freedesktop.DBus.NameHasOwner", kName});
    // gdbus prints the boolean reply as text, so finding "true" there means the name is owned.
    return out.output.find("true") != std::string::npos;
}

// A pid of zero or below means nothing was started or it was already stopped. Waiting reaps the
// child, so a stopped mock has exited before the next step.
void stop(int pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A bus of the test's own, named by DBUS_SYSTEM_BUS_ADDRESS before anything
// connects to a system bus.
class FirewalldServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TemporaryDirectory("nuv-sysbus");
        const std::string address = "unix:path=" + (folder_->path() / "system_bus_socket").string();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        // --nofork keeps the spawned pid as the daemon's own, so stop() ends the bus itself.
        busPid_ = spawnDetached("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + address});
        ASSERT_GT(busPid_, 0);
        // The socket file shows the daemon is listening; connecting earlier could fail.
        ASSERT_TRUE(eventually([] { return std::filesystem::exists(folder_->path() / "system_bus_socket"); }));
    }
    static void TearDownTestSuite() {
        // The bus goes before its folder, which holds its socket.
        stop(busPid_);
        delete folder_;
    }
    // Each test ends with the name unowned, so the next one starts from "no owner".
    void TearDown() override { stopMock(); }

    void startMock() {
        mockPid_ = spawnDetached("/usr/bin/python3", {"-m", "dbusmock", "--system", kName, kPath, kName});
        ASSERT_GT(mockPid_, 0);
        // Calls made before the mock owns the name would reach no one.
        ASSERT_TRUE(eventually(nameHasOwner));
    }
    void stopMock() {
        stop(mockPid_);
        mockPid_ = -1;
    }
    // The first value must be added with AddProperty because the property does not exist yet;
    // later values go through Properties.Set.
    void setState(const std::string& state, bool add) {
        const ChildOutput out =
            add ? gdbus({"--dest", kName, "--object-path", kPath, "--method", "org.freedesktop.DBus.Mock.AddProperty",
                         kName, "state", "<'" + state + "'>"})
                : gdbus({"--dest", kName, "--object-path", kPath, "--method", "org.freedesktop.DBus.Properties.Set",
                         kName, "state", "<'" + state + "'>"});
        ASSERT_EQ(out.exitStatus, 0) << out.errorOutput;
    }

    static inline testing::TemporaryDirectory* folder_ = nullptr;
    static inline int busPid_ = -1;
    // -1 marks that no mock is running.
    int mockPid_ = -1;
};

TEST_F(FirewalldServiceTest, StateFromTheBus) {
    FirewalldService firewalld;
    auto children = std::make_shared<FakeChildProcesses>();  // no nft
    NUVFirewallCheck check(std::make_shared<FirewalldService>(), children, {folder_->path()});
    const nlohmann::json entry{{"type", "localFirewall"}};

    // No owner: no answer, and the check falls back (no nft, no ufw.conf).
    EXPECT_EQ(firewalld.state(), std::nullopt);
    Error error;
    // Without a firewalld answer, the check falls back to nft once and reports failure with no
    // error code.
    EXPECT_FALSE(check.runCheckWithParameters(entry, &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(children->runsOf("/usr/sbin/nft"), 1u);

    startMock();
    // Owned, but the property is missing: a failed call is no answer.
    EXPECT_EQ(firewalld.state(), std::nullopt);

    setState("RUNNING", true);
    EXPECT_EQ(firewalld.state(), "RUNNING");
    error = Error();
    EXPECT_TRUE(check.runCheckWithParameters(entry, &error));
    EXPECT_FALSE(hasPostureCheckError(&error));

    setState("FAILED", false);
    EXPECT_EQ(firewalld.state(), "FAILED");
    EXPECT_FALSE(check.runCheckWithParameters(entry, &error));
    EXPECT_FALSE(hasPostureCheckError(&error));
    // Still one nft run: both later checks took firewalld's state as their answer.
    EXPECT_EQ(children->runsOf("/usr/sbin/nft"), 1u);  // the running state answered

    // The host asks from a worker thread of its own.
    std::optional<std::string> fromThread;
    std::thread([&] { fromThread = FirewalldService().state(); }).join();
    EXPECT_EQ(fromThread, "FAILED");

    stopMock();
    // The owner must be gone before state() is expected to give nothing.
    ASSERT_TRUE(eventually([] { return !nameHasOwner(); }));
    EXPECT_EQ(firewalld.state(), std::nullopt);
}

TEST_F(FirewalldServiceTest, NoBusIsNoAnswer) {
    // Nothing listens at this socket path, so the connection itself fails.
    FirewalldService nowhere("unix:path=" + (folder_->path() / "absent").string());
    EXPECT_EQ(nowhere.state(), std::nullopt);
}

}  // namespace
}  // namespace nuv
