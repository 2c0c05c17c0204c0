#include "platform/linux/SessionBusProbe.h"

#include <fcntl.h>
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
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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

// What a nonce-tcp bus wants before the handshake.
constexpr std::size_t kNonceBytes = 16;

// The longest answer to the authentication the probe reads: "OK" and the
// bus's 32-digit id, or a refusal naming a few mechanisms, are far shorter.
constexpr std::size_t kLongestAuthenticationLine = 512;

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

// One entry of an address, in a form the probe speaks.
struct Entry {
    std::string_view text;  // as written
    std::string transport;  // "unix", "tcp" or "nonce-tcp"
    std::map<std::string, std::string> keys;  // unescaped values
};

// The entry parsed; nullopt when it is malformed or in a form the probe does
// not speak ("unixexec:", "autolaunch:", a listening-only "unix:tmpdir=").
std::optional<Entry> parseEntry(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Entry entry{text, std::string(text.substr(0, colon)), {}};
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto value = unescape(pair.substr(equals + 1));
        if (!value) return std::nullopt;
        entry.keys[std::string(pair.substr(0, equals))] = *value;
    }
    const auto has = [&entry](const char* key) { return entry.keys.count(key) != 0; };
    if (entry.transport == "unix" && (has("path") || has("abstract") || entry.keys["runtime"] == "yes")) return entry;
    if (entry.transport == "tcp" && has("port")) return entry;
    if (entry.transport == "nonce-tcp" && has("port") && has("noncefile")) return entry;
    return std::nullopt;
}

// The 16 bytes a nonce-tcp bus wants first, from its nonce file: opened
// without blocking (a FIFO in its place cannot hold the probe), and only a
// regular file is read.
std::optional<std::string> readNonce(const std::string& path, std::string& detail) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        detail = "cannot open the nonce file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        detail = "the nonce file " + path + " is not a regular file";
        return std::nullopt;
    }
    std::string nonce(kNonceBytes, '\0');
    std::size_t got = 0;
    while (got < nonce.size()) {
        const ssize_t n = ::read(file.get(), nonce.data() + got, nonce.size() - got);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    if (got < nonce.size()) {
        ::explicit_bzero(nonce.data(), nonce.size());
        detail = "the nonce file " + path + " holds fewer than 16 bytes";
        return std::nullopt;
    }
    return nonce;
}

// ---------------------------------------------------------------- name look-up

// What a look-up thread hands back. The thread and the probe each hold it,
// so that a look-up that ends after the probe gave it up writes into memory
// that is still there.
struct LookUpResult {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int error = 0;
    std::vector<Endpoint> endpoints;
};

enum class Found { Yes, No, Late };

// The endpoints of `host` at `port`, looked up on a thread of its own (a name
// server that never answers holds that thread, not the probe) and waited for
// until `deadline`.
Found lookUpEndpoints(const NameLookup& lookUp, const std::string& host, const std::string& port, int family,
                      Clock::time_point deadline, std::vector<Endpoint>& endpoints, std::string& detail) {
    auto result = std::make_shared<LookUpResult>();
    try {
        std::thread([result, lookUp, host, port, family] {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_family = family;
            addrinfo* found = nullptr;
            const int error = lookUp(host.c_str(), port.c_str(), &hints, &found);
            std::vector<Endpoint> endpoints;
            if (error == 0) {
                for (const addrinfo* a = found; a; a = a->ai_next) {
                    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
                    Endpoint endpoint;
                    std::memcpy(&endpoint.address, a->ai_addr, a->ai_addrlen);
                    endpoint.length = a->ai_addrlen;
                    endpoint.family = a->ai_family;
                    endpoints.push_back(endpoint);
                }
                ::freeaddrinfo(found);
            }
            const std::lock_guard lock(result->mutex);
            result->done = true;
            result->error = error;
            result->endpoints = std::move(endpoints);
            result->ended.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        detail = "cannot look up " + host + ": " + e.what();
        return Found::No;
    }
    std::unique_lock lock(result->mutex);
    if (!result->ended.wait_until(lock, deadline, [&result] { return result->done; })) {
        detail = "no answer to the look-up of " + host;
        return Found::Late;
    }
    if (result->error != 0) {
        detail = "cannot resolve " + host + ": " + ::gai_strerror(result->error);
        return Found::No;
    }
    endpoints = std::move(result->endpoints);
    return Found::Yes;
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

enum class Step { Done, Late, Closed, TooLong };

Step sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (Clock::now() >= deadline) return Step::Late;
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

// One read of what waits on `fd` (waiting for it until `deadline`), appended
// to `buffer`, which never grows past `limit` bytes. The deadline counts at
// every read: a peer that never stops writing cannot hold the probe.
Step receiveSome(int fd, std::string& buffer, std::size_t limit, Clock::time_point deadline) {
    char chunk[512];
    for (;;) {
        if (Clock::now() >= deadline) return Step::Late;
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buffer.size()), 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            return Step::Done;
        }
        if (n == 0) return Step::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Step::Closed;
        if (!waitFor(fd, POLLIN, deadline)) return Step::Late;
    }
}

// Reads until `buffer` holds a line ("\r\n"); its length is in `line`. Only
// the bytes new at each read are searched; a line longer than
// kLongestAuthenticationLine is no bus's.
Step receiveLine(int fd, std::string& buffer, Clock::time_point deadline, std::size_t& line) {
    std::size_t searched = 0;
    for (;;) {
        if (const std::size_t end = buffer.find("\r\n", searched); end != std::string::npos) {
            line = end;
            return Step::Done;
        }
        if (buffer.size() >= kLongestAuthenticationLine) return Step::TooLong;
        searched = buffer.empty() ? 0 : buffer.size() - 1;
        if (const Step s = receiveSome(fd, buffer, kLongestAuthenticationLine, deadline); s != Step::Done) return s;
    }
}

// Reads until `buffer` holds at least `size` bytes.
Step receiveAtLeast(int fd, std::string& buffer, std::size_t size, Clock::time_point deadline) {
    while (buffer.size() < size)
        if (const Step s = receiveSome(fd, buffer, size, deadline); s != Step::Done) return s;
    return Step::Done;
}

// The handshake on a connected socket, after `nonce` (nonce-tcp's; empty
// for the others): what the bus made of it, with `detail` saying so.
Outcome handshake(int fd, std::string_view nonce, Clock::time_point deadline, std::string& detail) {
    const auto failed = [&detail](Step step, const char* what) {
        switch (step) {
        case Step::Late: detail = std::string("no answer to ") + what; return Outcome::DidNotAnswer;
        case Step::TooLong:
            detail = std::string("no line end in the first ") + std::to_string(kLongestAuthenticationLine) +
                     " bytes of the answer to " + what;
            return Outcome::DidNotAnswer;
        default: detail = std::string("the connection closed at ") + what; return Outcome::NoBus;
        }
    };
    if (const Step s = sendAll(fd, nonce, deadline); s != Step::Done) return failed(s, "the nonce");
    std::string uid = std::to_string(::geteuid()), hexUid;
    static const char digits[] = "0123456789abcdef";
    for (const char c : uid) {
        hexUid.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        hexUid.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    std::string auth(1, '\0');
    auth += "AUTH EXTERNAL " + hexUid + "\r\n";
    if (const Step s = sendAll(fd, auth, deadline); s != Step::Done) return failed(s, "the authentication");
    std::string buffer;
    std::size_t line = 0;
    if (const Step s = receiveLine(fd, buffer, deadline, line); s != Step::Done)
        return failed(s, "the authentication");
    if (buffer.rfind("OK", 0) != 0) {
        // A refusal in words: the bus is there and answers; the libraries
        // go on with it as they do.
        detail = "the bus answered the authentication with " + buffer.substr(0, line);
        return Outcome::Answered;
    }
    buffer.erase(0, line + 2);
    if (const Step s = sendAll(fd, "BEGIN\r\n" + helloMessage(), deadline); s != Step::Done) return failed(s, "Hello");
    // The first message of the bus is the reply to Hello (or its error):
    // its fixed header is enough to know that it answers.
    if (const Step s = receiveAtLeast(fd, buffer, 16, deadline); s != Step::Done) return failed(s, "Hello");
    detail = buffer[1] == 2 ? "the bus answered Hello" : "the bus answered Hello with an error";
    return Outcome::Answered;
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

// The handshake with one entry's bus, within `deadline`.
Outcome probeEntry(Entry& entry, Clock::time_point deadline, const NameLookup& lookUp, const PeerUser& peerUser,
                   std::string& detail) {
    std::vector<Endpoint> endpoints;
    std::string nonce;
    if (entry.transport == "unix") {
        std::optional<Endpoint> endpoint;
        if (entry.keys.count("path")) {
            endpoint = unixEndpoint(entry.keys["path"], false);
        } else if (entry.keys.count("abstract")) {
            endpoint = unixEndpoint(entry.keys["abstract"], true);
        } else {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (runtime && *runtime) endpoint = unixEndpoint(std::string(runtime) + "/bus", false);
        }
        if (!endpoint) {
            detail = "nothing to connect to";
            return Outcome::NoBus;
        }
        endpoints.push_back(*endpoint);
    } else {
        if (entry.transport == "nonce-tcp") {
            auto read = readNonce(entry.keys["noncefile"], detail);
            if (!read) return Outcome::NoBus;
            nonce = std::move(*read);
        }
        const std::string& family = entry.keys["family"];
        const std::string host = entry.keys.count("host") ? entry.keys["host"] : "localhost";
        switch (lookUpEndpoints(lookUp, host, entry.keys["port"],
                                family == "ipv4" ? AF_INET : family == "ipv6" ? AF_INET6 : AF_UNSPEC, deadline,
                                endpoints, detail)) {
        case Found::Yes: break;
        case Found::No: return Outcome::NoBus;
        case Found::Late: return Outcome::DidNotAnswer;
        }
    }
    Outcome outcome = Outcome::NoBus;
    for (const Endpoint& endpoint : endpoints) {
        UniqueFd socket(::socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket) {
            detail = std::string("no socket: ") + std::strerror(errno);
            continue;
        }
        std::string why;
        const Connected connected = connectBy(socket.get(), endpoint, deadline, why);
        if (connected == Connected::Late) {
            detail = "the connection was not taken";
            outcome = Outcome::DidNotAnswer;
            break;
        }
        if (connected == Connected::Failed) {
            detail = "cannot connect: " + why;
            continue;
        }
        // A socket another user can take (an abstract name, a path in a
        // shared folder) may be held by that user's program, which would
        // hold every program of the suite, or receive what it sends: only
        // the user's own peer or root's is the user's bus, and nothing is
        // said to another.
        if (endpoint.family == AF_UNIX) {
            const std::optional<uid_t> peer = peerUser(socket.get());
            if (!peer) {
                detail = "cannot tell whose the socket is";
                continue;
            }
            if (*peer != ::geteuid() && *peer != 0) {
                detail = "the socket is user " + std::to_string(*peer) + "'s, not this user's";
                continue;
            }
        }
        outcome = handshake(socket.get(), nonce, deadline, detail);
        if (outcome != Outcome::NoBus) break;
    }
    ::explicit_bzero(nonce.data(), nonce.size());
    return outcome;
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

std::optional<uid_t> socketPeerUser(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

SessionBusProbe probeSessionBus(std::string_view address, std::chrono::milliseconds bound, NameLookup lookUp,
                                PeerUser peerUser) {
    const Clock::time_point deadline = Clock::now() + bound;
    SessionBusProbe probe;
    probe.address = std::string(address);
    std::vector<Entry> entries;
    std::string_view rest = address;
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view text = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        if (text.empty() || text == kNoSessionBusAddress) continue;
        if (auto entry = parseEntry(text)) {
            entries.push_back(std::move(*entry));
        } else {
            if (!probe.leftOut.empty()) probe.leftOut += ';';
            probe.leftOut += text;
        }
    }
    probe.detail = address.empty()  ? "no session bus address"
                   : entries.empty() ? "no entry in a form the probe speaks"
                                     : "";
    // Each entry in turn has an equal share of the time left, so that one
    // that is silent leaves time to those after it.
    bool silent = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            if (!silent) probe.detail = "no time left for " + std::string(entries[i].text);
            silent = true;
            break;
        }
        const Clock::time_point entryDeadline = now + (deadline - now) / static_cast<int>(entries.size() - i);
        std::string detail;
        const Outcome outcome = probeEntry(entries[i], entryDeadline, lookUp, peerUser, detail);
        if (outcome == Outcome::Answered) {
            probe.outcome = Outcome::Answered;
            probe.entry = std::string(entries[i].text);
            probe.detail = detail;
            return probe;
        }
        // What the first silent entry met is the one to tell.
        if (!silent) probe.detail = detail;
        silent = silent || outcome == Outcome::DidNotAnswer;
    }
    probe.outcome = silent ? Outcome::DidNotAnswer : Outcome::NoBus;
    return probe;
}

const SessionBusProbe& settleSessionBus(std::chrono::milliseconds bound) {
    static const SessionBusProbe settled = [bound] {
        const std::string address = sessionBusAddress();
        SessionBusProbe probe = probeSessionBus(address, bound);
        if (probe.outcome == Outcome::Answered) {
            // The libraries connect to what was judged, and to nothing else.
            if (probe.entry != address) ::setenv("DBUS_SESSION_BUS_ADDRESS", probe.entry.c_str(), 1);
            return probe;
        }
        // Whatever else the probe met, the libraries get nothing of the
        // address: they would wait on it without a limit (a FIFO as the nonce
        // file), run its program, or start a bus of their own where there is
        // no address.
        if (probe.outcome == Outcome::DidNotAnswer) {
            gDidNotAnswer = true;
            std::fprintf(stderr, "nuv: %s within %lld s (%s at %s): going on without a session bus\n",
                         kSessionBusDidNotAnswerText, static_cast<long long>(bound.count() / 1000),
                         probe.detail.c_str(), address.c_str());
        } else if (address.empty()) {
            std::fprintf(stderr, "nuv: %s: going on without a session bus\n", probe.detail.c_str());
        } else {
            std::fprintf(stderr, "nuv: no session bus at %s (%s%s%s): going on without a session bus\n",
                         address.c_str(), probe.detail.c_str(), probe.leftOut.empty() ? "" : "; left out: ",
                         probe.leftOut.c_str());
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
        return probe;
    }();
    gSettled = &settled;
    return settled;
}

const SessionBusProbe* settledSessionBus() { return gSettled; }

bool sessionBusDidNotAnswer() { return gDidNotAnswer; }

}  // namespace nuv
