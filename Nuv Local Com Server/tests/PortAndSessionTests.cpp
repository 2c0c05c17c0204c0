// Listening ports, one instance per user, termination and the login session.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"
#include "platform/linux/ProcSpawn.h"

namespace nuv::servertest {
namespace {

// Registered during static initialization, so the Qt application environment exists before any
// test here starts a server.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// A socket of another program listening on a loopback address.
class Squatter {
public:
    // SO_REUSEADDR lets the bind succeed while an earlier socket on the port lingers. IPV6_V6ONLY
    // keeps a ::1 bind from also covering the IPv4 side, so each family can be taken on its own.
    // bound() is true only when both bind and listen succeed.
    Squatter(std::uint16_t port, bool v6) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        const LoopbackAddress address(port, v6);
        const int result = ::bind(fd_, address.get(), address.length);
        bound_ = result == 0 && ::listen(fd_, 4) == 0;
    }
    // Closing on destruction frees the port before the next loop round or test.
    ~Squatter() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Reads the whole server log on every call, so it sees lines written at any time before the call.
bool logHas(const std::string& text) {
    return readText(serverLog()).find(text) != std::string::npos;
}

class PortTest : public ::testing::Test {
protected:
    // Removes the log before each test, so logHas finds only lines from this test's servers.
    void SetUp() override { std::filesystem::remove(serverLog()); }
};

TEST_F(PortTest, APortTakenOnEitherAddressMovesTheServerToTheSecondPort) {
    // In each round one address family of 17223 is taken. The server must then be reachable on
    // 17224 over IPv6, answer 200 there, and log that it moved to the secondary port.
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1 taken" : "127.0.0.1 taken");
        Squatter squatter(17223, v6);
        ASSERT_TRUE(squatter.bound());
        ServerProcess server(17224);
        ASSERT_TRUE(server.listening()) << server.child().errorOutput();
        EXPECT_TRUE(canConnect(17224, true));
        auto response = exchange(request("GET", "/status"), 17224);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_TRUE(bustest::waitUntil(
            [] { return logHas("Error starting appears to be port 17223 in use, trying secondary port 17224"); }, 5s));
    }
}

// The tests' own check: a port served by another program (a server left
// over from an earlier run, the user's own) is not taken for the server a
// test started, which then serves the second port.
TEST_F(PortTest, AnotherProgramOnThePortIsNotTakenForTheServerStarted) {
    Squatter squatter(17223, false);
    ASSERT_TRUE(squatter.bound());
    // Started with a 5 s limit, this server must not be taken as listening. The check then waits
    // up to 20 s for 17224 to accept.
    ServerProcess server(17223, true, 5s);
    EXPECT_FALSE(server.listening());
    EXPECT_TRUE(bustest::waitUntil([] { return canConnect(17224); }, 20s));
}

TEST_F(PortTest, BothPortsTakenEndsTheProgram) {
    // With both ports held, the program must exit with status 1 within 30 s and log both the
    // failure line and the shutdown line.
    Squatter first(17223, false), second(17224, false);
    ASSERT_TRUE(first.bound() && second.bound());
    ServerProcess server(17223, false);
    EXPECT_EQ(server.child().waitExit(30s), 1);
    EXPECT_TRUE(logHas("Could not start com server, shutting down now"));
    EXPECT_TRUE(logHas("XXX ================== Shutting Down ================== XXX"));
}

TEST_F(PortTest, OneInstancePerUserAndTerminationEndsCleanly) {
    ServerProcess server;
    ASSERT_TRUE(server.listening());
    QtRunLoop runLoop;
    BusNotificationCenter bus(runLoop, "port-test");
    // The second instance starts only after the bus name is owned. It must end with status 0, and
    // the first instance keeps serving.
    ASSERT_TRUE(bustest::waitUntil([&] { return bus.nameHasOwner("com.nuv.Nuv-Local-Com-Server"); }, 20s));
    ServerProcess second(17223, false);
    EXPECT_EQ(second.child().waitExit(20s), 0);

    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.child().waitExit(20s), 0);
    EXPECT_TRUE(logHas("XXX ================== Shutting Down ================== XXX"));
    EXPECT_FALSE(canConnect(17223));
}

// Two instances started together: one ends (status 0) before it listens, and
// the other always serves 17223, never 17224.
TEST_F(PortTest, TwoStartedTogetherLeave17223Served) {
    // Ten rounds, because the order in which the two instances start can differ from one run to
    // the next.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ServerProcess first(17223, false), second(17223, false);
        ASSERT_TRUE(bustest::waitUntil([&] {
            return first.child().waitExit(1ms).has_value() || second.child().waitExit(1ms).has_value();
        }, 30s));
        // The instance that exited first is the loser, and its status must be 0. The survivor must
        // serve 17223 and never 17224.
        bustest::Child& loser = first.child().waitExit(1ms).has_value() ? first.child() : second.child();
        EXPECT_EQ(loser.waitExit(1ms), 0);
        EXPECT_TRUE(bustest::waitUntil([] { return canConnect(17223); }, 30s));
        EXPECT_FALSE(canConnect(17224));
    }
}

// logind on a private system bus (python3-dbusmock), with one session "auto".
class LoginSessionTest : public ::testing::Test {
protected:
    // Starts a private dbus-daemon on a socket in XDG_RUNTIME_DIR and waits for the socket to
    // appear. It then points DBUS_SYSTEM_BUS_ADDRESS at that socket, so the logind mock and the
    // server started later use it. CanPowerOff is polled until the mock answers, and only then is
    // session "auto" added for the current user.
    void SetUp() override {
        const fs::path socket = env("XDG_RUNTIME_DIR") / "system_bus_socket";
        const std::string address = "unix:path=" + socket.string();
        bus_ = std::make_unique<bustest::Child>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                     "--address=" + address},
            env("HOME") / "system-bus.txt");
        ASSERT_TRUE(bustest::waitUntil([&] { return fs::exists(socket); }, 10s));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        logind_ = std::make_unique<bustest::Child>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--system", "--template", "logind"},
            env("HOME") / "logind.txt");
        ASSERT_TRUE(bustest::waitUntil([] {
            return gdbus({"call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                          "/org/freedesktop/login1", "--method", "org.freedesktop.login1.Manager.CanPowerOff"});
        }, 20s)) << logind_->errorOutput();
        ASSERT_TRUE(gdbus({"call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                           "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.AddSession", "auto",
                           "seat0", std::to_string(::getuid()), "user", "true"}));
    }
    // Stops the mock before the bus it runs on, then unsets the address so later tests use the
    // default system bus.
    void TearDown() override {
        logind_.reset();
        bus_.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    static bool gdbus(const std::vector<std::string>& arguments) {
        return runChild("/usr/bin/gdbus", arguments, 20s).exitStatus == 0;
    }
    // Sets the mock session's Active property. The last argument is a dictionary in GVariant text
    // form.
    static bool setActive(bool active) {
        return gdbus({"call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                      "/org/freedesktop/login1/session/auto", "--method",
                      "org.freedesktop.DBus.Mock.UpdateProperties", "org.freedesktop.login1.Session",
                      std::string("{'Active': <") + (active ? "true" : "false") + ">}"});
    }

    std::unique_ptr<bustest::Child> bus_, logind_;
};

TEST_F(LoginSessionTest, SwitchingAwayClosesEverythingAndSwitchingBackListensAgain) {
    ServerProcess server;
    ASSERT_TRUE(server.listening()) << server.child().errorOutput();
    RawClient open;
    ASSERT_TRUE(open.connected());

    // Deactivating the session must close both loopback addresses within 10 s, and also the
    // connection that was already open.
    ASSERT_TRUE(setActive(false));
    EXPECT_TRUE(bustest::waitUntil([] { return !canConnect(17223) && !canConnect(17223, true); }, 10s));
    EXPECT_TRUE(open.closedByPeer(5s));

    // Reactivating the session must bring back listening on 17223. The log must also show the
    // switch notification and the deactivation line.
    ASSERT_TRUE(setActive(true));
    EXPECT_TRUE(bustest::waitUntil([] { return canConnect(17223); }, 10s));
    auto response = exchange(request("GET", "/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(logHas("Handling switch notification: NSWorkspaceSessionDidResignActiveNotification"));
    EXPECT_TRUE(logHas("Deactivating Nuv Local Com Server"));
}

}  // namespace
}  // namespace nuv::servertest
