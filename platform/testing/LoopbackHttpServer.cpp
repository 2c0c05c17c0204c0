/*
 * Runs a one-request-per-connection HTTP/1.1 test server on loopback: the constructor binds and
 * starts an acceptor thread, which polls every 50 ms and starts a thread per connection running
 * serve(). serve() reads the head and body, records the request and wakes waiters, asks the
 * handler for a Reply, then writes it as a plain, chunked, raw or generated pattern body, with
 * optional waits. One mutex guards stopping_, the handler and the recorded requests; one condition
 * variable wakes both waitForRequests() and any connection sleeping until stop().
 */
#include "platform/testing/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

// Unlisted codes get the phrase "Status", which keeps the status line well formed.
std::string reasonPhrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Loops because send() may write only part of the data; MSG_NOSIGNAL makes a closed peer return an
// error rather than raise SIGPIPE. False when a send fails or writes nothing.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

// Built from patternByte(), so it equals what a patternLength reply streams; for example byte 0 is
// 0 and byte 1 is 7919 % 251, which is 138.
std::string LoopbackHttpServer::pattern(std::uint64_t length) {
    std::string bytes(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) bytes[i] = patternByte(i);
    return bytes;
}

// windowBits 15 + 16 asks zlib for a gzip header and trailer rather than a zlib one; the buffer is
// sized with deflateBound(), so one deflate() call with Z_FINISH can take all the input and must
// end the stream.
std::string LoopbackHttpServer::gzipped(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // SO_REUSEADDR is set only for a fixed port, so a server started again on the same port can
    // bind while earlier connections on it are still in TIME_WAIT.
    if (port != 0) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    socklen_t length = sizeof address;
    // getsockname() reads back the bound address, which holds the port the system picked when 0
    // was asked; on any failure the socket is closed before throwing.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// port_ starts as the requested port and listenOnLoopback() overwrites it with the real one; the
// acceptor starts only after listenFd_ is set, because acceptLoop() polls it.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::chrono::seconds lifetime, std::uint16_t port)
    : port_(port), deadline_(std::chrono::steady_clock::now() + lifetime), handler_(std::move(handler)) {
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool LoopbackHttpServer::waitForRequests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // Returns early only when an earlier stop() has already finished; when the acceptor
        // stopped itself at the deadline, stopping_ is set but the thread is still joinable and
        // must still be joined.
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
    }
    // Wakes connections waiting for stop (a never reply, a delay or a mid-body pause) so their
    // threads can be joined.
    changed_.notify_all();
    // The acceptor is joined before the connection threads because it is the only thread that adds
    // to connections_.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) {
        if (connection.joinable()) connection.join();
    }
    connections_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// True when the whole duration passed; false as soon as stop() or the deadline sets stopping_.
bool LoopbackHttpServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // Past the lifetime the server stops itself and wakes every waiter, as stop() does, but
        // leaves joining and closing to stop().
        if (std::chrono::steady_clock::now() > deadline_) {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
            return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms poll bounds how long a stop or the deadline goes unnoticed; a time-out or an
        // interrupted poll just loops.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each connection gets its own thread, which closes the descriptor after serve() returns;
        // only stop() joins them.
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    Request request;
    // A connection has at most ten seconds to deliver its request; past that, or on stop or a
    // closed peer, it ends without being recorded.
    const auto readUntil = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // Complete once the blank line and Content-Length body bytes have arrived; for example a
        // head whose blank line starts at 100 with Content-Length 5 needs 109 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) break;
        if (std::chrono::steady_clock::now() > readUntil) return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        data.append(buffer, static_cast<std::size_t>(got));
        // The head is parsed once, the first time the blank line shows up in the data read so far.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string_view head(data.data(), headEnd);
            auto lineEnd = head.find("\r\n");
            // The request line "GET /a HTTP/1.1" gives method "GET" and target "/a".
            std::string_view first = head.substr(0, lineEnd);
            auto space1 = first.find(' ');
            auto space2 = first.find(' ', space1 + 1);
            request.method = std::string(first.substr(0, space1));
            request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
            while (lineEnd != std::string_view::npos) {
                // Each pass skips past the previous line's CRLF; the last header line has no CRLF
                // inside the head, so lineEnd becomes npos, substr() takes the rest and the loop
                // ends after it. Lines with no colon are skipped.
                head.remove_prefix(lineEnd + 2);
                lineEnd = head.find("\r\n");
                std::string_view line = head.substr(0, lineEnd);
                auto colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                // Leading spaces are trimmed from values; header names keep the case they were
                // sent with.
                request.headers.add(std::string(line.substr(0, colon)), std::string(value));
            }
            if (auto length = request.headers.value("Content-Length")) {
                // A missing or non-numeric Content-Length means no body is awaited.
                bodyLength = std::strtoul(length->c_str(), nullptr, 10);
            }
        }
    }
    request.body = data.substr(headEnd + 4, bodyLength);

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The handler is copied under the lock and run outside it, so a slow handler does not
        // block other connections and may itself call setHandler() or requests().
        handler = handler_;
    }
    // Waiters in waitForRequests() are woken once the request is recorded, before the reply is
    // built.
    changed_.notify_all();
    // With no handler the reply is a default Reply: status 200 with an empty body and
    // Content-Length 0.
    Reply reply = handler ? handler(request) : Reply{};
    if (reply.never) {
        std::unique_lock lock(mutex_);
        // Holds the connection open without answering until stopping_ is set, by stop() or by the
        // deadline.
        changed_.wait(lock, [&] { return stopping_; });
        return;
    }
    // A stop during the delay ends the connection without sending anything.
    if (reply.delay.count() > 0 && !sleepUnlessStopped(reply.delay)) return;

    // Compressed before the head is built, so the Content-Length written below is the compressed
    // size.
    if (reply.gzip) {
        reply.body = gzipped(reply.body);
        reply.headers.set("Content-Encoding", "gzip");
    }
    std::size_t split = std::string::npos;
    std::string message = std::move(reply.raw);
    // Pattern bodies are streamed in pieces of at most 256 KiB made on the fly, with
    // patternByte(sent + i) keeping byte positions continuous across pieces; body, chunked and
    // pauseMidBody are not used here.
    if (message.empty() && reply.patternLength > 0) {
        message = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                  "\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers.fields()) message += name + ": " + value + "\r\n";
        if (reply.announceLength) message += "Content-Length: " + std::to_string(reply.patternLength) + "\r\n";
        message += "\r\n";
        if (!sendAll(fd, message)) return;
        std::string chunk;
        for (std::uint64_t sent = 0; sent < reply.patternLength;) {
            chunk.resize(std::min<std::uint64_t>(256 * 1024, reply.patternLength - sent));
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(sent + i);
            if (!sendAll(fd, chunk)) return;
            sent += chunk.size();
        }
        // An empty message with split still at npos makes the final send below send nothing.
        message.clear();
    } else if (message.empty()) {
        message = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                  "\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers.fields()) {
            message += name + ": " + value + "\r\n";
        }
        // Two chunks: a 5-byte body "abcde" becomes "2\r\nab\r\n", then "3\r\ncde\r\n" and the
        // closing "0\r\n\r\n"; an empty half is left out, so a 1-byte body is one chunk.
        if (reply.chunked) {
            message += "Transfer-Encoding: chunked\r\n\r\n";
            const std::size_t half = reply.body.size() / 2;
            const std::string_view parts[] = {std::string_view(reply.body).substr(0, half),
                                              std::string_view(reply.body).substr(half)};
            for (std::string_view part : parts) {
                if (part.empty()) continue;
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                message += size;
                message += part;
                message += "\r\n";
                // The split falls right after the first chunk written, so the pause comes between
                // the two chunks.
                if (split == std::string::npos && reply.pauseMidBody.count() > 0) split = message.size();
            }
            message += "0\r\n\r\n";
        } else {
            if (reply.announceLength) {
                message += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            }
            message += "\r\n";
            const std::size_t headLength = message.size();
            message += reply.body;
            // The split is counted from the end of the head, so the head and the first half of the
            // body go out before the pause.
            if (reply.pauseMidBody.count() > 0) split = headLength + reply.body.size() / 2;
        }
    } else if (reply.pauseMidBody.count() > 0) {
        // A raw message is split at half its own length, head included.
        split = message.size() / 2;
    }
    // substr(0, npos) sends the whole message when no pause was asked.
    if (!sendAll(fd, std::string_view(message).substr(0, split))) return;
    if (split < message.size()) {
        // A stop during the pause leaves the rest unsent.
        if (!sleepUnlessStopped(reply.pauseMidBody)) return;
        sendAll(fd, std::string_view(message).substr(split));
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket closes.
    pollfd p{fd, POLLIN, 0};
    // The loop ends when the client closes its side, or after 200 ms with nothing to read.
    char sink[256];
    while (::poll(&p, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace nuv::testing
