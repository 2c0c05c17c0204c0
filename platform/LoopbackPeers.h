#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace nuv {

// One end of a TCP connection: an IPv4 or IPv6 address and a port.
struct TcpEndpoint {
    int family = 0;                        // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first 4 bytes
    std::uint16_t port = 0;                // host order

    static TcpEndpoint loopbackV4(std::uint16_t port);
    static TcpEndpoint loopbackV6(std::uint16_t port);
    // The local (or the remote) end of a connected or listening socket.
    static std::optional<TcpEndpoint> localOf(int socket);
    static std::optional<TcpEndpoint> remoteOf(int socket);
};

// Who owns loopback TCP sockets on this machine. Asks the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG); where they cannot answer, reads the socket
// tables in /proc/net/tcp and /proc/net/tcp6. Nothing when no live socket
// matches or neither source answers: callers treat that as a stranger. A
// socket that no process holds any more (one closed while data or its
// closing handshake is still under way: its inode is 0, and the kernel
// reports it as root's) has no owner either.

// What the kernel's socket diagnostics say of the one socket whose own end is
// `source` and whose other end is `destination` (for a listener: the zero
// address and port).
struct SocketDiagnosis {
    // 0: found, and the fields below describe it. Otherwise the error: ENOENT
    // when the kernel knows no such socket, which is also its answer for every
    // socket when it has no diagnostics for TCP; anything else when it could
    // not be asked.
    int error = 0;
    unsigned state = 0;       // the kernel's TCP state (1 established, 10 listening, ...)
    uid_t uid = 0;
    std::uint64_t inode = 0;  // 0: no process holds the socket
};
using SocketDiagnostics = std::function<SocketDiagnosis(const TcpEndpoint& source, const TcpEndpoint& destination)>;

// The kernel's answer, over NETLINK_SOCK_DIAG.
SocketDiagnosis kernelSocketDiagnosis(const TcpEndpoint& source, const TcpEndpoint& destination);

// The look-ups, on the given diagnostics (the kernel's unless a test gives
// others) and the /proc tables.
class LoopbackPeers {
public:
    explicit LoopbackPeers(SocketDiagnostics diagnostics = kernelSocketDiagnosis);

    // The user id of the socket whose own end is `source` and whose other end
    // is `destination`: for the server, the client's socket of an accepted
    // connection (source: the peer, destination: our end).
    std::optional<uid_t> tcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination) const;
    // The user id of the peer of the connected socket `socket`.
    std::optional<uid_t> connectedPeerOwner(int socket) const;
    // The user id of the socket listening for connections to `endpoint` (a
    // listener on the wildcard address counts: it would take them).
    std::optional<uid_t> listenerOwner(const TcpEndpoint& endpoint) const;

private:
    SocketDiagnostics diagnostics_;
};

// The same look-ups on the kernel's diagnostics.
std::optional<uid_t> tcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination);
std::optional<uid_t> connectedPeerOwner(int socket);
std::optional<uid_t> listenerOwner(const TcpEndpoint& endpoint);

// The same look-ups over the /proc tables alone (the fallback; tests).
std::optional<uid_t> tcpSocketOwnerFromProc(const TcpEndpoint& source, const TcpEndpoint& destination,
                                            bool listening);

}  // namespace nuv
