#include "platform/LoopbackPeers.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "platform/FileIO.h"

namespace nuv {
namespace {

// Kernel socket states (include/net/tcp_states.h).
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;
constexpr unsigned kTcpNewSynRecv = 12;

std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& storage) {
    TcpEndpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.family = AF_INET;
        std::memcpy(endpoint.address.data(), &in.sin_addr, 4);
        endpoint.port = ntohs(in.sin_port);
        return endpoint;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        endpoint.family = AF_INET6;
        std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
        endpoint.port = ntohs(in6.sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

// The owner of one socket the kernel reports: only a socket of the asked-for
// kind (listening or not) that a process holds has one. A socket in
// time-wait or a half-open request has none; nor has one its process closed
// while data or the closing handshake was under way (an orphan, in any
// state: its inode is 0, and older kernels report it as root's).
std::optional<uid_t> ownerOf(unsigned state, uid_t uid, std::uint64_t inode, bool listening) {
    if (state == kTcpTimeWait || state == kTcpNewSynRecv || inode == 0) return std::nullopt;
    if (listening != (state == kTcpListen)) return std::nullopt;
    return uid;
}

}  // namespace

SocketDiagnosis kernelSocketDiagnosis(const TcpEndpoint& source, const TcpEndpoint& destination) {
    SocketDiagnosis diagnosis;
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) {
        diagnosis.error = errno;
        return diagnosis;
    }
    timeval limit{1, 0};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(source.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(source.port);
    message.request.id.idiag_dport = htons(destination.port);
    const std::size_t length = source.family == AF_INET ? 4 : 16;
    std::memcpy(message.request.id.idiag_src, source.address.data(), length);
    std::memcpy(message.request.id.idiag_dst, destination.address.data(), length);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        diagnosis.error = errno;
        return diagnosis;
    }

    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
        diagnosis.error = errno;
        return diagnosis;
    }
    diagnosis.error = EBADMSG;  // unless a well-formed answer follows
    auto* answer = reinterpret_cast<nlmsghdr*>(buffer);
    // Signed on purpose: the walk must stop when the last message's padding
    // runs past the end, not wrap around. The header's macros compare it with
    // an unsigned length.
    int left = static_cast<int>(received);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (; NLMSG_OK(answer, left); answer = NLMSG_NEXT(answer, left)) {
        if (answer->nlmsg_type == NLMSG_ERROR) {
            if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
            diagnosis.error = error->error < 0 ? -error->error : EBADMSG;
            break;
        }
        if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
        diagnosis.error = 0;
        diagnosis.state = found->idiag_state;
        diagnosis.uid = found->idiag_uid;
        diagnosis.inode = found->idiag_inode;
        break;
    }
#pragma GCC diagnostic pop
    return diagnosis;
}

namespace {

// "0100007F:4347" as written in /proc/net/tcp: each 32-bit word of the
// address as the machine holds it, then the port.
bool parseProcEndpoint(const std::string& text, int family, TcpEndpoint& endpoint) {
    const std::size_t colon = text.find(':');
    const std::size_t words = family == AF_INET ? 1 : 4;
    if (colon != words * 8) return false;
    endpoint.family = family;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            const char c = text[i * 8 + j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            word = word << 4 | static_cast<std::uint32_t>(digit);
        }
        std::memcpy(endpoint.address.data() + i * 4, &word, 4);
    }
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(text.substr(colon + 1), &used, 16);
        if (used != text.size() - colon - 1 || port > 0xFFFF) return false;
    } catch (...) {
        return false;
    }
    endpoint.port = static_cast<std::uint16_t>(port);
    return true;
}

bool sameEndpoint(const TcpEndpoint& a, const TcpEndpoint& b) {
    const std::size_t length = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && a.port == b.port && std::memcmp(a.address.data(), b.address.data(), length) == 0;
}

bool isWildcard(const TcpEndpoint& endpoint) {
    const std::size_t length = endpoint.family == AF_INET ? 4 : 16;
    for (std::size_t i = 0; i < length; ++i)
        if (endpoint.address[i] != 0) return false;
    return true;
}

}  // namespace

TcpEndpoint TcpEndpoint::loopbackV4(std::uint16_t port) {
    TcpEndpoint endpoint;
    endpoint.family = AF_INET;
    const std::uint32_t address = htonl(INADDR_LOOPBACK);
    std::memcpy(endpoint.address.data(), &address, 4);
    endpoint.port = port;
    return endpoint;
}

TcpEndpoint TcpEndpoint::loopbackV6(std::uint16_t port) {
    TcpEndpoint endpoint;
    endpoint.family = AF_INET6;
    std::memcpy(endpoint.address.data(), &in6addr_loopback, 16);
    endpoint.port = port;
    return endpoint;
}

std::optional<TcpEndpoint> TcpEndpoint::localOf(int socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return endpointOf(storage);
}

std::optional<TcpEndpoint> TcpEndpoint::remoteOf(int socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return endpointOf(storage);
}

std::optional<uid_t> tcpSocketOwnerFromProc(const TcpEndpoint& source, const TcpEndpoint& destination,
                                            bool listening) {
    std::ifstream table(source.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return std::nullopt;
    std::string line;
    std::getline(table, line);  // the column names
    std::optional<uid_t> wildcardOwner;
    while (std::getline(table, line)) {
        char slot[32], local[64], remote[64], state[8], queues[40], timer[40], retransmits[16];
        unsigned long uid = 0;
        long timeout = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), " %31s %63s %63s %7s %39s %39s %15s %lu %ld %llu", slot, local, remote, state,
                        queues, timer, retransmits, &uid, &timeout, &inode) != 10)
            continue;
        TcpEndpoint ownEnd, otherEnd;
        if (!parseProcEndpoint(local, source.family, ownEnd) || !parseProcEndpoint(remote, source.family, otherEnd))
            continue;
        const auto stateValue = static_cast<unsigned>(std::strtoul(state, nullptr, 16));
        const std::optional<uid_t> owner = ownerOf(stateValue, static_cast<uid_t>(uid), inode, listening);
        if (!owner) continue;
        if (listening) {
            if (ownEnd.port != source.port) continue;
            if (sameEndpoint(ownEnd, source)) return owner;
            if (isWildcard(ownEnd)) wildcardOwner = owner;
            continue;
        }
        if (sameEndpoint(ownEnd, source) && sameEndpoint(otherEnd, destination)) return owner;
    }
    return wildcardOwner;
}

LoopbackPeers::LoopbackPeers(SocketDiagnostics diagnostics) : diagnostics_(std::move(diagnostics)) {}

std::optional<uid_t> LoopbackPeers::tcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination) const {
    if (source.family != destination.family) return std::nullopt;
    const SocketDiagnosis diagnosis = diagnostics_(source, destination);
    if (diagnosis.error == 0) return ownerOf(diagnosis.state, diagnosis.uid, diagnosis.inode, false);
    // "No such socket" is also what a kernel without diagnostics for TCP says
    // of every socket: the other end of the same connection (our own, for the
    // server) tells the two apart. Found, the diagnostics work and the socket
    // is gone; not found either, the /proc tables answer.
    if (diagnosis.error == ENOENT && diagnostics_(destination, source).error == 0) return std::nullopt;
    return tcpSocketOwnerFromProc(source, destination, false);
}

std::optional<uid_t> LoopbackPeers::connectedPeerOwner(int socket) const {
    const std::optional<TcpEndpoint> local = TcpEndpoint::localOf(socket);
    const std::optional<TcpEndpoint> remote = TcpEndpoint::remoteOf(socket);
    if (!local || !remote) return std::nullopt;
    return tcpSocketOwner(*remote, *local);
}

std::optional<uid_t> LoopbackPeers::listenerOwner(const TcpEndpoint& endpoint) const {
    TcpEndpoint anywhere;
    anywhere.family = endpoint.family;
    const SocketDiagnosis diagnosis = diagnostics_(endpoint, anywhere);
    if (diagnosis.error == 0) return ownerOf(diagnosis.state, diagnosis.uid, diagnosis.inode, true);
    // No listener, or no diagnostics for TCP (ENOENT either way): nothing
    // known to exist tells them apart here, so the /proc tables answer (a
    // listener that is not there costs one read of them).
    return tcpSocketOwnerFromProc(endpoint, anywhere, true);
}

std::optional<uid_t> tcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination) {
    return LoopbackPeers().tcpSocketOwner(source, destination);
}

std::optional<uid_t> connectedPeerOwner(int socket) { return LoopbackPeers().connectedPeerOwner(socket); }

std::optional<uid_t> listenerOwner(const TcpEndpoint& endpoint) { return LoopbackPeers().listenerOwner(endpoint); }

}  // namespace nuv
