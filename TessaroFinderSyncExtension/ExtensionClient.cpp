/*
 * A blocking client for the extension's UNIX-socket protocol. connect opens a stream socket and
 * can check that the peer runs as this user. Messages are JSON objects framed by a 4-byte
 * big-endian length: encodeFrame writes them and receive reads them. call stamps each request with
 * a rising id and reads until the answer with that id arrives, collecting progress messages on the
 * way. Unrelated messages are set aside in pending_, which the next receive returns first. buffer_
 * holds bytes read but not yet framed, and close resets the descriptor, buffer_ and pending_
 * together.
 */
#include "TessaroFinderSyncExtension/ExtensionClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/OutsideJson.h"
#include "platform/Error.h"

namespace nuv::finderext {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// This closes the socket only while this object still owns it; a moved-from client holds -1 and
// closes nothing.
ExtensionClient::~ExtensionClient() { close(); }

ExtensionClient::ExtensionClient(ExtensionClient&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), pending_(std::move(other.pending_)), nextId_(other.nextId_) {
    // The source gives up its descriptor so that its destructor does not close the socket now
    // owned here.
    other.fd_ = -1;
}

ExtensionClient& ExtensionClient::operator=(ExtensionClient&& other) noexcept {
    if (this != &other) {
        // Closing first releases this client's own socket and drops its unread bytes and pending
        // messages before taking over the other's.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
        buffer_ = std::move(other.buffer_);
        pending_ = std::move(other.pending_);
        nextId_ = other.nextId_;
    }
    return *this;
}

bool ExtensionClient::connect(const std::filesystem::path& socket, Error* error, bool requireSameUser) {
    // A reconnect starts clean, dropping the old socket, its unread bytes and any set-aside
    // messages.
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that the zeroed address keeps a terminating NUL; a
    // 108-byte sun_path takes at most 107 path bytes.
    if (socket.native().size() >= sizeof address.sun_path)
        return Error::report(error, Error("NuvEditFinderExtension", 1, "the socket path is too long"));
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    // SOCK_CLOEXEC keeps the descriptor out of any program this process later executes.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Error::report(error, errnoError("socket", errno));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because the close() below makes a system call that may overwrite
        // it.
        const int connectError = errno;
        close();
        return Error::report(error, errnoError("connecting to " + socket.string(), connectError));
    }
    if (requireSameUser) {
        ucred peer{};
        socklen_t size = sizeof peer;
        // SO_PEERCRED reports the peer process's credentials. A failed query counts as a foreign
        // peer, just like a different effective user id.
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            close();
            return Error::report(error, Error("NuvEditFinderExtension", 3,
                                              socket.string() + " is served by a process of another user"));
        }
    }
    return true;
}

void ExtensionClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    pending_.clear();
}

bool ExtensionClient::sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        // send may write only part of the bytes, so the loop advances past what was sent.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and EINTR
        // retries the send.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool ExtensionClient::send(const Json& message) { return sendRaw(encodeFrame(message)); }

std::optional<Json> ExtensionClient::receive(std::chrono::milliseconds timeout) {
    // Messages set aside by call are delivered first, in arrival order, without touching the
    // socket or the timeout.
    if (!pending_.empty()) {
        Json message = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return message;
    }
    // One deadline covers the whole wait, however many reads a frame takes.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (buffer_.size() >= 4) {
            const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data());
            // The header is a big-endian payload length: bytes 00 00 01 02 give 258, so the frame
            // is complete once 262 bytes are buffered.
            const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                         (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
            // With a zero or oversized length the stream cannot be resynchronised, so the
            // connection is dropped.
            if (length == 0 || length > kMaximumFrameLength) {
                close();
                return std::nullopt;
            }
            if (buffer_.size() >= 4 + std::size_t(length)) {
                std::optional<Json> message = parseOutsideJson(std::string_view(buffer_).substr(4, length));
                buffer_.erase(0, 4 + std::size_t(length));
                // Only a JSON object counts as a message; anything else also ends the connection,
                // since the frame has already been consumed.
                if (!message || !message->is_object()) {
                    close();
                    return std::nullopt;
                }
                return message;
            }
        }
        // After the peer has hung up, only frames already in the buffer can still be returned.
        if (fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Because the buffer is checked before this point, a zero or expired timeout still returns
        // a frame that is already whole.
        if (left.count() <= 0) return std::nullopt;
        pollfd waiting{fd_, POLLIN, 0};
        // poll takes its wait as an int of milliseconds, so a longer remaining time is capped at
        // 2^30 ms.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
        if (size < 0 && errno == EINTR) continue;
        // End of stream or a read error closes only the descriptor, unlike close(), so bytes
        // already buffered survive for the check at the top of the loop.
        if (size <= 0) {
            ::close(fd_);
            fd_ = -1;
            continue;  // frames already read stay readable
        }
        buffer_.append(chunk, static_cast<std::size_t>(size));
    }
}

bool ExtensionClient::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Set-aside messages are discarded here. The buffer is cleared only once the peer has closed;
    // on timeout it is left as it was.
    pending_.clear();
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        // Received bytes are dropped. Only end of stream or a read error ends the loop with true.
        const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    buffer_.clear();
    return true;
}

std::optional<ExtensionClient::Reply> ExtensionClient::call(const std::string& op, const Json& arguments,
                                                            std::chrono::milliseconds timeout, Error* error) {
    // The id is taken before sending, so a failed send still uses one up; ids start at 1 and rise
    // by one with each call or post.
    const std::int64_t id = nextId_++;
    // Arguments that are not an object become an empty object, and "id" and "op" overwrite any
    // keys of those names.
    Json message = arguments.is_object() ? arguments : Json::object();
    message["id"] = id;
    message["op"] = op;
    if (!send(message)) {
        Error::report(error, Error("NuvEditFinderExtension", 3, "the extension closed the connection"));
        return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    Reply reply;
    std::vector<Json> others;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamping at zero lets an expired deadline still drain pending and already-buffered
        // messages instead of passing a negative wait.
        std::optional<Json> next = receive(std::max(left, std::chrono::milliseconds(0)));
        if (!next) {
            // Unrelated messages go back to the front of pending_ in arrival order. Messages that
            // were already pending were read into others first, so their order is kept too.
            pending_.insert(pending_.begin(), others.begin(), others.end());
            Error::report(error, Error("NuvEditFinderExtension", 3,
                                       fd_ < 0 ? "the extension closed the connection"
                                               : "the extension did not answer in time"));
            return std::nullopt;
        }
        const auto found = next->find("id");
        // A message whose id is missing, not an integer or different belongs to another exchange
        // and is kept aside.
        if (found == next->end() || !found->is_number_integer() || found->get<std::int64_t>() != id) {
            others.push_back(std::move(*next));
            continue;
        }
        // A message with this id and a "progress" key is an interim report; any other message with
        // this id is the answer.
        if (next->contains("progress")) {
            reply.progress.push_back((*next)["progress"]);
            continue;
        }
        pending_.insert(pending_.begin(), others.begin(), others.end());
        reply.message = std::move(*next);
        return reply;
    }
}

bool ExtensionClient::post(const std::string& op, const Json& arguments) {
    Json message = arguments.is_object() ? arguments : Json::object();
    // This takes an id exactly as call does, but any answer is left to arrive later as an
    // unmatched message.
    message["id"] = nextId_++;
    message["op"] = op;
    return send(message);
}

}  // namespace nuv::finderext
