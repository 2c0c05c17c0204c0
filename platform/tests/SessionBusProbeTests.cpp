// The session-bus probe over real sockets: the test's own bus answers, a
// listener that takes connections and never answers does not (over each
// address form), nor does one that writes without a line end, one that
// keeps writing a byte at a time, one whose answer line is longer than a
// bus's, or a name that is never looked up; every row ends within the
// probe's bound; what cannot be reached, refuses at once or is in a
// form the probe does not speak is no bus; the first entry that answers is
// the one the process keeps; a unix socket of another user than this one
// or root is an entry that refused.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/ProcSpawn.h"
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
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}
// Bytes without a line end, as fast as the probe takes them, until it goes.
void writesWithoutEnd(int connection) {
    const std::string block(1 << 16, 'x');
    while (::send(connection, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
}
// After the authentication, `line` and a line end, as a bus's answer.
std::function<void(int)> answersWith(std::string line) {
    return [line](int connection) {
        std::string request;
        char c;
        while (request.find("\r\n") == std::string::npos && ::read(connection, &c, 1) == 1) request.push_back(c);
        const std::string answer = line + "\r\n";
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    };
}
// One byte every 100 ms, until the probe goes: never a full line's worth
// within the probe's bound, and never silent for long.
void tricklesWithoutEnd(int connection) {
    while (::send(connection, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
}
// A nonce-tcp bus: the first 16 bytes must be `nonce`, then it refuses the
// mechanism in words; any other first bytes close the connection.
std::function<void(int)> checksNonce(std::string nonce) {
    return [nonce](int connection) {
        char first[16];
        if (::recv(connection, first, sizeof first, MSG_WAITALL) == 16 && nonce == std::string(first, 16))
            rejects(connection);
        else
            closes(connection);
    };
}

// A name server that never answers: the look-up returns only once the test
// ends.
struct HeldLookUp {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    NameLookup lookUp() const {
        return [gate = gate](const char*, const char*, const addrinfo*, addrinfo**) {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait_for(lock, 30s, [&] { return gate->open; });
            return EAI_AGAIN;
        };
    }
    ~HeldLookUp() {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
    }
};

// The kernel's credentials of each peer, except that the one bound at `path`
// is user `uid`'s.
PeerUser peerAt(std::string path, uid_t uid) {
    return [path, uid](int socket) -> std::optional<uid_t> {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && path == peer.sun_path)
            return uid;
        return socketPeerUser(socket);
    };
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
    Listener endless(AF_INET, "", writesWithoutEnd);
    Listener trickling(AF_UNIX, (dir.path() / "trickling").string(), tricklesWithoutEnd);
    // The longest line the probe takes is 510 bytes and its end.
    Listener longestLine(AF_UNIX, (dir.path() / "longest").string(), answersWith("REJECTED " + std::string(501, 'x')));
    Listener tooLongLine(AF_UNIX, (dir.path() / "too long").string(), answersWith("REJECTED " + std::string(502, 'x')));
    const std::string nonce = "0123456789abcdef";
    std::ofstream(dir.path() / "nonce file") << nonce;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Listener nonceBus(AF_INET, "", checksNonce(nonce));
    const std::string nonceTcp = "nonce-tcp:host=127.0.0.1,port=";
    const std::string marker = (dir.path() / "ran").string();
    HeldLookUp unanswered;
    // Another user's listener that would speak the handshake as a bus does,
    // counting what it hears.
    const std::string strangersPath = (dir.path() / "stranger").string();
    std::atomic<std::size_t> strangerHeard{0};
    Listener strangers(AF_UNIX, strangersPath, [&strangerHeard](int connection) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 5000) == 1) {
            char c;
            if (::recv(connection, &c, 1, MSG_PEEK) == 1) ++strangerHeard;
        }
        rejects(connection);
    });
    const uid_t stranger = ::geteuid() == 4242 ? 4243 : 4242;
    const std::string strangersBus = "unix:path=" + strangersPath;
    const std::string realBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(realBus.empty()) << "the test runs on a bus of its own";

    struct Row {
        std::string name;
        std::string address;
        Outcome outcome;
        std::string entry = {};  // the entry that answered
        NameLookup lookUp = ::getaddrinfo;
        PeerUser peerUser = socketPeerUser;
        std::string detail = {};  // a part of what the probe says it met
    };
    const std::vector<Row> rows = {
        {"the test's own bus", realBus, Outcome::Answered},
        {"a silent listener at a path (escaped)", "unix:path=" + dir.path().string() + "/silent%20bus,guid=0",
         Outcome::DidNotAnswer},
        {"a silent listener at an abstract name", "unix:abstract=" + abstract.substr(1), Outcome::DidNotAnswer},
        {"a silent listener on loopback TCP", "tcp:host=127.0.0.1,port=" + std::to_string(silentTcp.port()),
         Outcome::DidNotAnswer},
        {"nothing at the path, then the real bus", "unix:path=/nonexistent/nuv-bus;" + realBus, Outcome::Answered,
         realBus},
        {"a silent listener, then the real bus", "unix:path=" + path + ";" + realBus, Outcome::Answered, realBus},
        {"a bus that closes, then the real bus", "unix:path=" + (dir.path() / "closing").string() + ";" + realBus,
         Outcome::Answered, realBus},
        {"a peer that writes without a line end", "tcp:host=127.0.0.1,port=" + std::to_string(endless.port()),
         Outcome::DidNotAnswer},
        {"a peer that writes a byte at a time", "unix:path=" + (dir.path() / "trickling").string(),
         Outcome::DidNotAnswer},
        {"an answer line of 510 bytes", "unix:path=" + (dir.path() / "longest").string(), Outcome::Answered},
        {"an answer line of 511 bytes", "unix:path=" + (dir.path() / "too%20long").string(), Outcome::DidNotAnswer},
        {"a host name whose look-up never answers", "tcp:host=bus.example,port=1", Outcome::DidNotAnswer, "",
         unanswered.lookUp()},
        {"nonce-tcp with its nonce",
         nonceTcp + std::to_string(nonceBus.port()) + ",noncefile=" + dir.path().string() + "/nonce%20file",
         Outcome::Answered},
        {"a silent listener on nonce-tcp",
         nonceTcp + std::to_string(silentTcp.port()) + ",noncefile=" + dir.path().string() + "/nonce%20file",
         Outcome::DidNotAnswer},
        {"a nonce file that is a FIFO", nonceTcp + std::to_string(nonceBus.port()) + ",noncefile=" + fifo,
         Outcome::NoBus},
        {"a program to run", "unixexec:path=/bin/sh,argv1=-c,argv2=touch%20" + marker, Outcome::NoBus},
        {"a program to run, then the real bus",
         "unixexec:path=/bin/sh,argv1=-c,argv2=touch%20" + marker + ";" + realBus, Outcome::Answered, realBus},
        {"nothing at the path", "unix:path=/nonexistent/nuv-bus", Outcome::NoBus},
        {"a bus that closes the connection", "unix:path=" + (dir.path() / "closing").string(), Outcome::NoBus},
        {"a bus that refuses the mechanism", "unix:path=" + (dir.path() / "refusing").string(), Outcome::Answered},
        {"another user's bus", strangersBus, Outcome::NoBus, "", ::getaddrinfo, peerAt(strangersPath, stranger),
         "user " + std::to_string(stranger)},
        {"another user's bus, then the test's own bus", strangersBus + ";" + realBus, Outcome::Answered, realBus,
         ::getaddrinfo, peerAt(strangersPath, stranger)},
        {"root's bus", "unix:path=" + (dir.path() / "refusing").string(), Outcome::Answered, "", ::getaddrinfo,
         peerAt((dir.path() / "refusing").string(), 0)},
        {"no address", "", Outcome::NoBus},
        {"a transport the probe does not know", kNoSessionBusAddress, Outcome::NoBus},
        {"a malformed escape", "unix:path=/tmp/%zz", Outcome::NoBus},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.address);
        const auto start = std::chrono::steady_clock::now();
        const SessionBusProbe probe = probeSessionBus(row.address, 500ms, row.lookUp, row.peerUser);
        // Its bound holds, whatever the peer does (with room for a slow
        // machine; a peer that held it would hold it far longer).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(probe.outcome, row.outcome) << probe.detail;
        if (!row.entry.empty()) {
            EXPECT_EQ(probe.entry, row.entry);
        }
        EXPECT_NE(probe.detail.find(row.detail), std::string::npos) << probe.detail;
    }
    EXPECT_FALSE(fs::exists(marker)) << "the probe ran a program of the address";
    EXPECT_EQ(strangerHeard, 0u) << "the probe spoke to another user's socket";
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

// What a process that settled its session bus is left with.
struct Settled {
    std::string address;  // DBUS_SESSION_BUS_ADDRESS as its bus libraries read it, "(unset)" when unset
    std::string started;  // the same in a program it starts
    std::string said;     // its standard error
};

// The text of `fd` to its end, or to `deadline` (then "(cut)" ends it).
std::string readToEnd(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) return text + "(cut)";
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return text;
    }
}

// settleSessionBus() in a process of its own, since it settles once per
// process: with `users` as the user's bus address (none when empty) and
// XDG_RUNTIME_DIR at `runtime`, which holds no bus.
Settled settleInAChild(const std::string& users, const fs::path& runtime, std::chrono::milliseconds bound) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {"no pipe", "", ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        if (users.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else ::setenv("DBUS_SESSION_BUS_ADDRESS", users.c_str(), 1);
        settleSessionBus(bound);
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string report = address ? address : "(unset)";
        report += '\n';
        report += runChild("/bin/sh", {"-c", "printf %s \"${DBUS_SESSION_BUS_ADDRESS-(unset)}\""}, 20s).output;
        ::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::string report = readToEnd(out[0], deadline);
    Settled settled{report.substr(0, report.find('\n')), "", readToEnd(err[0], deadline)};
    if (report.find('\n') != std::string::npos) settled.started = report.substr(report.find('\n') + 1);
    ::close(out[0]);
    ::close(err[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);  // one that is still there is held; it has said so above
        ::waitpid(pid, nullptr, 0);
    }
    return settled;
}

// The bus libraries of a process get only the entry its probe heard answer;
// whatever else the probe met (silence, a refusal, a nonce file that is no
// regular file, an address that names nothing, forms it leaves out, no
// address at all) leaves them the stand-in of no bus, said in one line. What
// the process starts gets the user's own address either way.
TEST(SessionBusSettling, TheLibrariesGetOnlyTheEntryThatAnswered) {
    testing::TemporaryDirectory dir("nuv-bus-settling");
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directory(runtime);
    Listener silent(AF_UNIX, (dir.path() / "silent").string());
    Listener closing(AF_UNIX, (dir.path() / "closing").string(), closes);
    Listener silentTcp(AF_INET, "");
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string realBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(realBus.empty()) << "the test runs on a bus of its own";
    const std::string disabled = kNoSessionBusAddress;

    struct Row {
        std::string name;
        std::string users;
        std::string address;        // what the process's libraries get
        std::string said = {};      // a part of the one line it says; nothing said when empty
        std::string started = {};   // what a program it starts gets: the user's own when empty
    };
    const std::vector<Row> rows = {
        {"the test's own bus", realBus, realBus},
        {"nothing at the path, then the test's own bus", "unix:path=/nonexistent/nuv-bus;" + realBus, realBus},
        {"a silent bus", "unix:path=" + (dir.path() / "silent").string(), disabled, kSessionBusDidNotAnswerText},
        {"a bus that closes the connection", "unix:path=" + (dir.path() / "closing").string(), disabled,
         "the connection closed"},
        {"nothing at the path", "unix:path=/nonexistent/nuv-bus", disabled, "cannot connect"},
        {"a nonce file that is a FIFO",
         "nonce-tcp:host=127.0.0.1,port=" + std::to_string(silentTcp.port()) + ",noncefile=" + fifo, disabled,
         "not a regular file"},
        {"an abstract name too long for a socket", "unix:abstract=" + std::string(200, 'b'), disabled,
         "nothing to connect to"},
        {"only forms the probe leaves out", "unixexec:path=/bin/true;autolaunch:", disabled, "left out"},
        {"no address", "", disabled, "no session bus address", "(unset)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.users);
        const Settled settled = settleInAChild(row.users, runtime, 2s);
        EXPECT_EQ(settled.address, row.address);
        EXPECT_EQ(settled.started, row.started.empty() ? row.users : row.started);
        if (row.said.empty()) {
            EXPECT_EQ(settled.said, "");
        } else {
            EXPECT_NE(settled.said.find(row.said), std::string::npos) << settled.said;
            EXPECT_EQ(std::count(settled.said.begin(), settled.said.end(), '\n'), 1) << settled.said;
        }
    }
}

}  // namespace
}  // namespace nuv
