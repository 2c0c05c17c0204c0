#include "platform/linux/SessionBusProbe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/FileIO.h"

namespace nuv {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = SessionBusProbe::Outcome;

std::atomic<bool> gDidNotAnswer{false};
std::atomic<const SessionBusProbe*> gSettled{nullptr};

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for `events` on `fd` until `deadline`: false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, millisecondsLeft(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the next call on the socket tells what is wrong
    }
}

// ---------------------------------------------------------------- addresses

// "%XX" decoded; nullopt when an escape is malformed.
std::optional<std::string> unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = hex(value[i + 1]), low = hex(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::string escape(std::string_view value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::strchr("-_/.\\*", c)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        }
    }
    return out;
}

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_UNIX;
};

std::optional<Endpoint> unixEndpoint(const std::string& name, bool abstract) {
    Endpoint endpoint;
    auto* un = reinterpret_cast<sockaddr_un*>(&endpoint.address);
    un->sun_family = AF_UNIX;
    const std::size_t room = sizeof un->sun_path - (abstract ? 1 : 0);
    if (name.empty() || name.size() >= room) return std::nullopt;
    std::memcpy(un->sun_path + (abstract ? 1 : 0), name.data(), name.size());
    endpoint.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size() +
                                             (abstract ? 0 : 1));
    return endpoint;
}

// The endpoints one address entry names, in order; empty when the probe
// does not understand it (or it names nothing to connect to).
std::vector<Endpoint> endpointsOf(std::string_view entry, std::string& detail) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view transport = entry.substr(0, colon);
    std::map<std::string, std::string> keys;
    std::string_view rest = entry.substr(colon + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return {};
        auto value = unescape(pair.substr(equals + 1));
        if (!value) return {};
        keys[std::string(pair.substr(0, equals))] = *value;
    }
    std::vector<Endpoint> endpoints;
    if (transport == "unix") {
        std::optional<Endpoint> endpoint;
        if (keys.count("path")) {
            endpoint = unixEndpoint(keys["path"], false);
        } else if (keys.count("abstract")) {
            endpoint = unixEndpoint(keys["abstract"], true);
        } else if (keys["runtime"] == "yes") {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (runtime && *runtime) endpoint = unixEndpoint(std::string(runtime) + "/bus", false);
        }
        if (endpoint) endpoints.push_back(*endpoint);
    } else if (transport == "tcp" && keys.count("port")) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = keys["family"] == "ipv4" ? AF_INET : keys["family"] == "ipv6" ? AF_INET6 : AF_UNSPEC;
        const std::string host = keys.count("host") ? keys["host"] : "localhost";
        addrinfo* found = nullptr;
        if (const int e = ::getaddrinfo(host.c_str(), keys["port"].c_str(), &hints, &found); e != 0) {
            detail = "cannot resolve " + host + ": " + ::gai_strerror(e);
            return {};
        }
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Endpoint endpoint;
            std::memcpy(&endpoint.address, a->ai_addr, a->ai_addrlen);
            endpoint.length = a->ai_addrlen;
            endpoint.family = a->ai_family;
            endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(found);
    }
    return endpoints;
}

// ---------------------------------------------------------------- handshake

// The bus's Hello: a method call to org.freedesktop.DBus, serial 1, no body,
// little-endian.
std::string helloMessage() {
    std::string m;
    auto pad = [&m](std::size_t alignment) {
        while (m.size() % alignment) m.push_back('\0');
    };
    auto u32 = [&m, &pad](std::uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    m += "l";
    m.push_back(1);  // method call
    m.push_back(0);  // flags
    m.push_back(1);  // protocol version
    u32(0);          // body length
    u32(1);          // serial
    u32(0);          // header fields' length, below
    const std::size_t fieldsStart = m.size();
    auto field = [&](char code, char signature, std::string_view value) {
        pad(8);
        m.push_back(code);
        m.push_back(1);
        m.push_back(signature);
        m.push_back('\0');
        u32(static_cast<std::uint32_t>(value.size()));
        m.append(value);
        m.push_back('\0');
    };
    field(1, 'o', "/org/freedesktop/DBus");  // path
    field(6, 's', "org.freedesktop.DBus");   // destination
    field(2, 's', "org.freedesktop.DBus");   // interface
    field(3, 's', "Hello");                  // member
    const auto length = static_cast<std::uint32_t>(m.size() - fieldsStart);
    for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    pad(8);
    return m;
}

enum class Step { Done, Late, Closed };

Step sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) return Step::Late;
            continue;
        }
        return Step::Closed;
    }
    return Step::Done;
}

// Reads into `buffer` until `enough` says so.
template <typename Enough>
Step receiveUntil(int fd, std::string& buffer, Clock::time_point deadline, Enough enough) {
    char chunk[4096];
    while (!enough(buffer)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return Step::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Step::Closed;
        if (!waitFor(fd, POLLIN, deadline)) return Step::Late;
    }
    return Step::Done;
}

SessionBusProbe handshake(int fd, Clock::time_point deadline, SessionBusProbe probe) {
    auto late = [&](const char* what) {
        probe.outcome = Outcome::DidNotAnswer;
        probe.detail = std::string("no answer to ") + what;
        return probe;
    };
    auto closed = [&](const char* what) {
        probe.outcome = Outcome::NoBus;
        probe.detail = std::string("the connection closed at ") + what;
        return probe;
    };
    std::string uid = std::to_string(::geteuid()), hexUid;
    static const char digits[] = "0123456789abcdef";
    for (const char c : uid) {
        hexUid.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        hexUid.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    std::string auth(1, '\0');
    auth += "AUTH EXTERNAL " + hexUid + "\r\n";
    if (const Step s = sendAll(fd, auth, deadline); s != Step::Done)
        return s == Step::Late ? late("the authentication") : closed("the authentication");
    std::string buffer;
    const Step line = receiveUntil(fd, buffer, deadline,
                                   [](const std::string& b) { return b.find("\r\n") != std::string::npos; });
    if (line != Step::Done) return line == Step::Late ? late("the authentication") : closed("the authentication");
    if (buffer.rfind("OK", 0) != 0) {
        // A refusal in words: the bus is there and answers; the libraries
        // go on with it as they do.
        probe.outcome = Outcome::Answered;
        probe.detail = "the bus answered the authentication with " + buffer.substr(0, buffer.find("\r\n"));
        return probe;
    }
    buffer.erase(0, buffer.find("\r\n") + 2);
    if (const Step s = sendAll(fd, "BEGIN\r\n" + helloMessage(), deadline); s != Step::Done)
        return s == Step::Late ? late("Hello") : closed("Hello");
    // The first message of the bus is the reply to Hello (or its error):
    // its fixed header is enough to know that it answers.
    const Step reply = receiveUntil(fd, buffer, deadline, [](const std::string& b) { return b.size() >= 16; });
    if (reply != Step::Done) return reply == Step::Late ? late("Hello") : closed("Hello");
    probe.outcome = Outcome::Answered;
    probe.detail = buffer[1] == 2 ? "the bus answered Hello" : "the bus answered Hello with an error";
    return probe;
}

enum class Connected { Yes, Failed, Late };

Connected connectBy(int fd, const Endpoint& endpoint, Clock::time_point deadline, std::string& detail) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0)
            return Connected::Yes;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // A local listener whose queue is full: a bus that takes no
            // connections either.
            if (millisecondsLeft(deadline) == 0) return Connected::Late;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, millisecondsLeft(deadline))));
            continue;
        }
        if (errno == EINPROGRESS) {
            if (!waitFor(fd, POLLOUT, deadline)) return Connected::Late;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error == 0) return Connected::Yes;
            detail = std::strerror(error);
            return Connected::Failed;
        }
        detail = std::strerror(errno);
        return Connected::Failed;
    }
}

}  // namespace

std::string sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    const std::string bus = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(bus.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
    return "unix:path=" + escape(bus);
}

SessionBusProbe probeSessionBus(std::string_view address, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    SessionBusProbe probe;
    probe.address = std::string(address);
    probe.detail = address.empty() ? "no session bus address" : "no address the probe understands";
    std::string_view rest = address;
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view entry = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        std::string detail;
        for (const Endpoint& endpoint : endpointsOf(entry, detail)) {
            UniqueFd socket(::socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (socket.get() < 0) {
                probe.detail = std::string("no socket: ") + std::strerror(errno);
                continue;
            }
            switch (connectBy(socket.get(), endpoint, deadline, detail)) {
            case Connected::Yes: return handshake(socket.get(), deadline, probe);
            case Connected::Late:
                probe.outcome = Outcome::DidNotAnswer;
                probe.detail = "the connection was not taken";
                return probe;
            case Connected::Failed: probe.detail = "cannot connect: " + detail; break;
            }
        }
        if (!detail.empty()) probe.detail = detail;
    }
    return probe;
}

const SessionBusProbe& settleSessionBus(std::chrono::milliseconds bound) {
    static const SessionBusProbe settled = [bound] {
        const std::string address = sessionBusAddress();
        SessionBusProbe probe = probeSessionBus(address, bound);
        if (probe.outcome == Outcome::DidNotAnswer) {
            gDidNotAnswer = true;
            std::fprintf(stderr, "nuv: %s within %lld s (%s at %s): going on without a session bus\n",
                         kSessionBusDidNotAnswerText, static_cast<long long>(bound.count() / 1000),
                         probe.detail.c_str(), address.c_str());
            ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
        }
        return probe;
    }();
    gSettled = &settled;
    return settled;
}

const SessionBusProbe* settledSessionBus() { return gSettled; }

bool sessionBusDidNotAnswer() { return gDidNotAnswer; }

}  // namespace nuv
