// Who owns a loopback socket: the kernel's socket diagnostics and the /proc
// tables must both name the other user's sockets as theirs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/LoopbackPeers.h"
#include "platform/testing/OtherUser.h"

namespace nuv {
namespace {

using testing::kOtherUser;
using testing::OtherUserProcess;

int listenOnLoopback(bool v6, std::uint16_t& port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    port = TcpEndpoint::localOf(fd)->port;
    return fd;
}

int connectTo(bool v6, std::uint16_t port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        length = sizeof a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Blocks until the test closes its end of `pipe`.
int waitForRelease(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    ::poll(&p, 1, 30000);
    return 0;
}

TEST(LoopbackPeers, NamesTheOwnerOfEachPeerAndListener) {
    if (!OtherUserProcess::possible()) GTEST_SKIP() << "needs root to act as another user";
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        std::uint16_t port = 0;
        const int listener = listenOnLoopback(v6, port);
        if (listener < 0 && v6) continue;  // no ::1 here
        ASSERT_GE(listener, 0);

        // Our own connection.
        const int own = connectTo(v6, port);
        ASSERT_GE(own, 0);
        const int ownAccepted = ::accept(listener, nullptr, nullptr);
        EXPECT_EQ(connectedPeerOwner(ownAccepted), ::geteuid());

        // Another user's connection, which stays open until released.
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        OtherUserProcess other([&] {
            ::close(release[1]);
            const int fd = connectTo(v6, port);
            if (fd < 0) return 3;
            return waitForRelease(release[0]);
        });
        ::close(release[0]);
        const int strangerAccepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(strangerAccepted, 0);
        EXPECT_EQ(connectedPeerOwner(strangerAccepted), kOtherUser);
        const auto local = TcpEndpoint::localOf(strangerAccepted);
        const auto remote = TcpEndpoint::remoteOf(strangerAccepted);
        EXPECT_EQ(tcpSocketOwnerFromProc(*remote, *local, false), kOtherUser);
        EXPECT_EQ(tcpSocketOwnerFromProc(*local, *remote, false), ::geteuid());
        // No socket at an address nobody uses.
        TcpEndpoint nowhere = *remote;
        nowhere.port = static_cast<std::uint16_t>(nowhere.port ^ 1);
        EXPECT_EQ(tcpSocketOwner(nowhere, *local), std::nullopt);

        // Listeners: ours, and one of the other user.
        EXPECT_EQ(listenerOwner(*local), ::geteuid());
        EXPECT_EQ(tcpSocketOwnerFromProc(*local, TcpEndpoint{local->family}, true), ::geteuid());
        ::close(release[1]);
        EXPECT_EQ(other.wait(), 0);

        int ready[2], stop[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(stop), 0);
        OtherUserProcess theirs([&] {
            ::close(stop[1]);
            std::uint16_t theirPort = 0;
            if (listenOnLoopback(v6, theirPort) < 0) return 3;
            if (::write(ready[1], &theirPort, sizeof theirPort) != sizeof theirPort) return 4;
            return waitForRelease(stop[0]);
        });
        ::close(stop[0]);
        ::close(ready[1]);  // a child that fails first ends the read
        std::uint16_t theirPort = 0;
        ASSERT_EQ(::read(ready[0], &theirPort, sizeof theirPort), static_cast<ssize_t>(sizeof theirPort));
        const TcpEndpoint theirEnd = v6 ? TcpEndpoint::loopbackV6(theirPort) : TcpEndpoint::loopbackV4(theirPort);
        EXPECT_EQ(listenerOwner(theirEnd), kOtherUser);
        EXPECT_EQ(tcpSocketOwnerFromProc(theirEnd, TcpEndpoint{theirEnd.family}, true), kOtherUser);
        ::close(stop[1]);
        EXPECT_EQ(theirs.wait(), 0);
        // Gone: nobody listens there now.
        EXPECT_EQ(listenerOwner(theirEnd), std::nullopt);
        for (int fd : {ready[0], own, ownAccepted, strangerAccepted, listener}) ::close(fd);
    }
}

// A client that sends and closes at once leaves a socket no process holds (in
// FIN-WAIT-2 while our end reads): the kernel still reports it, as root's on
// older kernels, as its former user's on newer ones. It is nobody's, in both
// look-ups.
TEST(LoopbackPeers, APeerThatSentAndClosedAtOnceIsAStranger) {
    if (!OtherUserProcess::possible()) GTEST_SKIP() << "needs root to act as another user";
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        std::uint16_t port = 0;
        const int listener = listenOnLoopback(v6, port);
        if (listener < 0 && v6) continue;  // no ::1 here
        ASSERT_GE(listener, 0);
        OtherUserProcess other([&] {
            const int fd = connectTo(v6, port);
            if (fd < 0) return 3;
            static const char request[] = "POST /application_request HTTP/1.1\r\nHost: x\r\n\r\n";
            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) return 4;
            ::close(fd);
            return 0;
        });
        ASSERT_EQ(other.wait(), 0);
        const int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        // Read to the end: the peer's closing has arrived, its socket is an orphan.
        char buffer[256];
        for (;;) {
            pollfd p{accepted, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1);
            const ssize_t n = ::recv(accepted, buffer, sizeof buffer, 0);
            ASSERT_GE(n, 0);
            if (n == 0) break;
        }
        EXPECT_EQ(connectedPeerOwner(accepted), std::nullopt);
        const auto local = TcpEndpoint::localOf(accepted);
        const auto remote = TcpEndpoint::remoteOf(accepted);
        EXPECT_EQ(tcpSocketOwnerFromProc(*remote, *local, false), std::nullopt);
        EXPECT_EQ(tcpSocketOwnerFromProc(*local, *remote, false), ::geteuid()) << "our own end is still ours";
        ::close(accepted);
        ::close(listener);
    }
}

// What the kernel's record of a socket makes of its owner: only a socket of
// the asked-for kind that a process holds has one.
TEST(LoopbackPeers, OnlyALiveHeldSocketHasAnOwner) {
    constexpr unsigned established = 1, finWait2 = 5, timeWait = 6, closeWait = 8, listen = 10, newSynRecv = 12;
    struct Case {
        const char* label;
        bool listening;
        SocketDiagnosis record;
        std::optional<uid_t> owner;
    } cases[] = {
        {"established, held", false, {0, established, 1000, 4711}, 1000},
        {"established, held by root", false, {0, established, 0, 4711}, 0},
        {"established, no longer held", false, {0, established, 0, 0}, std::nullopt},
        {"closed by its process, FIN-WAIT-2", false, {0, finWait2, 0, 0}, std::nullopt},
        {"closed by its process, close-wait", false, {0, closeWait, 1000, 0}, std::nullopt},
        {"time-wait", false, {0, timeWait, 0, 0}, std::nullopt},
        {"half-open request", false, {0, newSynRecv, 1000, 4711}, std::nullopt},
        {"a listener where a connection was asked for", false, {0, listen, 1000, 4711}, std::nullopt},
        {"listener, held", true, {0, listen, 1000, 4711}, 1000},
        {"listener, no longer held", true, {0, listen, 0, 0}, std::nullopt},
        {"a connection where a listener was asked for", true, {0, established, 1000, 4711}, std::nullopt},
    };
    const TcpEndpoint peer = TcpEndpoint::loopbackV4(40000), ours = TcpEndpoint::loopbackV4(17223);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const LoopbackPeers peers([&](const TcpEndpoint&, const TcpEndpoint&) { return c.record; });
        EXPECT_EQ(c.listening ? peers.listenerOwner(ours) : peers.tcpSocketOwner(peer, ours), c.owner);
    }
}

// A kernel without socket diagnostics for TCP answers ENOENT for every socket,
// as it does for one that does not exist: when our own end of the connection
// is not found either, the /proc tables answer.
TEST(LoopbackPeers, WithoutDiagnosticsForTcpTheProcTablesAnswer) {
    std::uint16_t port = 0;
    const int listener = listenOnLoopback(false, port);
    ASSERT_GE(listener, 0);
    const int own = connectTo(false, port);
    ASSERT_GE(own, 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const auto local = TcpEndpoint::localOf(accepted);
    const auto remote = TcpEndpoint::remoteOf(accepted);

    const LoopbackPeers withoutDiagnostics([](const TcpEndpoint&, const TcpEndpoint&) {
        return SocketDiagnosis{ENOENT};
    });
    EXPECT_EQ(withoutDiagnostics.connectedPeerOwner(accepted), ::geteuid());
    EXPECT_EQ(withoutDiagnostics.listenerOwner(*local), ::geteuid());
    const LoopbackPeers notAllowed([](const TcpEndpoint&, const TcpEndpoint&) { return SocketDiagnosis{EACCES}; });
    EXPECT_EQ(notAllowed.connectedPeerOwner(accepted), ::geteuid());

    // Our own end found, the peer's not: it is gone, whatever /proc shows.
    const LoopbackPeers peerGone([&](const TcpEndpoint& source, const TcpEndpoint&) {
        if (source.port == remote->port) return SocketDiagnosis{ENOENT};
        return SocketDiagnosis{0, 1, ::geteuid(), 4711};
    });
    EXPECT_EQ(peerGone.connectedPeerOwner(accepted), std::nullopt);
    for (int fd : {own, accepted, listener}) ::close(fd);
}

}  // namespace
}  // namespace nuv
