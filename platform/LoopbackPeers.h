#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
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
// matches or neither source answers: callers treat that as a stranger.

// The user id of the socket whose own end is `source` and whose other end is
// `destination`: for the server, the client's socket of an accepted
// connection (source: the peer, destination: our end).
std::optional<uid_t> tcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination);

// The user id of the peer of the connected socket `socket`.
std::optional<uid_t> connectedPeerOwner(int socket);

// The user id of the socket listening for connections to `endpoint` (a
// listener on the wildcard address counts: it would take them).
std::optional<uid_t> listenerOwner(const TcpEndpoint& endpoint);

// The same look-ups over the /proc tables alone (the fallback; tests).
std::optional<uid_t> tcpSocketOwnerFromProc(const TcpEndpoint& source, const TcpEndpoint& destination,
                                            bool listening);

}  // namespace nuv
