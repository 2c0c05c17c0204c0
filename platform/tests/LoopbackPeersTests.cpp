// Who owns a loopback socket: the kernel's socket diagnostics and the /proc
// tables must both name the other user's sockets as theirs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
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

}  // namespace
}  // namespace nuv
