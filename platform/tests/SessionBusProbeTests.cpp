// The session-bus probe over real sockets: the test's own bus answers, a
// listener that takes connections and never answers does not (over each
// address form), and what cannot be reached or refuses at once is no bus.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/SessionBusProbe.h"
#include "platform/testing/SocketListener.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = SessionBusProbe::Outcome;
using testing::Listener;

void closes(int connection) { ::shutdown(connection, SHUT_RDWR); }
void rejects(int connection) {
    std::string request;
    char c;
    while (request.find("\r\n") == std::string::npos && ::read(connection, &c, 1) == 1) request.push_back(c);
    const std::string answer = "REJECTED DBUS_COOKIE_SHA1\r\n";
    ::write(connection, answer.data(), answer.size());
}

TEST(SessionBusProbe, AnswersAndSilences) {
    testing::TemporaryDirectory dir("nuv-bus-probe");
    const std::string path = (dir.path() / "silent bus").string();
    const std::string abstract = "@nuv-silent-bus-" + std::to_string(::getpid());
    Listener silentPath(AF_UNIX, path);
    Listener silentAbstract(AF_UNIX, abstract);
    Listener silentTcp(AF_INET, "");
    Listener closing(AF_UNIX, (dir.path() / "closing").string(), closes);
    Listener refusing(AF_UNIX, (dir.path() / "refusing").string(), rejects);
    const std::string realBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(realBus.empty()) << "the test runs on a bus of its own";

    struct Row {
        std::string name;
        std::string address;
        Outcome outcome;
    };
    const std::vector<Row> rows = {
        {"the test's own bus", realBus, Outcome::Answered},
        {"a silent listener at a path (escaped)", "unix:path=" + dir.path().string() + "/silent%20bus,guid=0",
         Outcome::DidNotAnswer},
        {"a silent listener at an abstract name", "unix:abstract=" + abstract.substr(1), Outcome::DidNotAnswer},
        {"a silent listener on loopback TCP", "tcp:host=127.0.0.1,port=" + std::to_string(silentTcp.port()),
         Outcome::DidNotAnswer},
        {"nothing at the path, then the real bus", "unix:path=/nonexistent/nuv-bus;" + realBus, Outcome::Answered},
        {"nothing at the path", "unix:path=/nonexistent/nuv-bus", Outcome::NoBus},
        {"a bus that closes the connection", "unix:path=" + (dir.path() / "closing").string(), Outcome::NoBus},
        {"a bus that refuses the mechanism", "unix:path=" + (dir.path() / "refusing").string(), Outcome::Answered},
        {"no address", "", Outcome::NoBus},
        {"a transport the probe does not know", kNoSessionBusAddress, Outcome::NoBus},
        {"a malformed escape", "unix:path=/tmp/%zz", Outcome::NoBus},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.address);
        const SessionBusProbe probe = probeSessionBus(row.address, 500ms);
        EXPECT_EQ(probe.outcome, row.outcome) << probe.detail;
    }
}

// Without an address the libraries take the runtime folder's "bus" socket;
// the probe looks there too.
TEST(SessionBusProbe, TheRuntimeFoldersBusWithoutAnAddress) {
    testing::TemporaryDirectory runtime("nuv-runtime dir");
    Listener bus(AF_UNIX, (runtime.path() / "bus").string());
    const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtimeText = savedRuntime ? savedRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::string address = sessionBusAddress();
    const SessionBusProbe probe = probeSessionBus(address, 300ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", runtimeText.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(address.rfind("unix:path=", 0), 0u) << address;
    EXPECT_EQ(probe.outcome, Outcome::DidNotAnswer) << probe.detail;
}

}  // namespace
}  // namespace nuv
