/*
 * Serves HTTP/1.1 on the loopback address with Beast over blocking Asio sockets, using one accept
 * thread and one thread per connection. start() hands over the shared State and a body limit, then
 * launches acceptLoop(). Each connection thread runs serve(), which parses requests and passes
 * them to State::handle(). It may wait in State::awaitRelease() for a held upload, then answers
 * through write() or writePaced(). mutex_ is shared by every thread: stop() sets stopping_, wakes
 * waits in State and in wait(), shuts down every open socket so blocking calls return, and joins
 * all threads.
 */
#include "tools/nuv-cloud-standin/StandinServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Binding to port 0 lets the system choose, so port_ is read back from the bound endpoint and
// port() reports the real number.
Server::Server(std::uint16_t port) : acceptor_(context_) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    // Up to 64 pending connections queue before they are accepted.
    acceptor_.listen(64);
    port_ = acceptor_.local_endpoint().port();
}

Server::~Server() { stop(); }

// Call once after construction. The accept thread and connection threads read state_ and
// bodyLimit_ without the lock, so both are set before the thread starts.
void Server::start(std::shared_ptr<State> state, std::uint64_t bodyLimit) {
    state_ = std::move(state);
    bodyLimit_ = bodyLimit;
    acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

// A second call, for example from the destructor after an explicit stop, sees stopping_ and
// returns at once.
void Server::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Wakes connection threads blocked in State::awaitRelease() so they can finish.
        if (state_) state_->stopWaiting();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // Shutting the descriptors down makes a blocked accept or read fail, so acceptLoop() and
        // serve() return. sockets_ holds only connections still being served.
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    // Ends any wait() in progress, such as a reply delay, a stall or a paced body.
    stopped_.notify_all();
    // Joined after the lock is released, because the threads take mutex_ on their way out.
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    // acceptLoop() has returned, so no entry can be added and connections_ is walked without the
    // lock.
    for (Connection& connection : connections_) {
        if (connection.thread.joinable()) connection.thread.join();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

// True when the whole duration passed without a stop. False as soon as stopping_ is set, or at
// once if it already was.
bool Server::wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void Server::acceptLoop() {
    for (;;) {
        tcp::socket socket(context_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        // Taken after the blocking accept, so a stop during that accept is seen by the check
        // below.
        std::lock_guard lock(mutex_);
        // Threads of finished connections are joined as new ones come.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                it->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // The sweep runs first so finished threads are joined even on the way out. stop() joins
        // the rest.
        if (stopping_) return;
        // A failed accept without a stop is simply retried.
        if (error) continue;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const int fd = socket.native_handle();
        // A read that gets no bytes for 120 seconds fails, which ends serve() and frees the thread
        // of an idle keep-alive connection.
        timeval idle{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        // Registered under the lock so stop() can shut the socket down while serve() blocks on it.
        sockets_.insert(fd);
        // A std::list keeps this reference valid while other entries are erased.
        Connection& connection = connections_.emplace_back();
        connection.thread = std::thread([this, fd, &connection, socket = std::move(socket)]() mutable {
            serve(socket);
            std::lock_guard lock(mutex_);
            // Removed before the close, so stop() never shuts down a descriptor number that a
            // newer socket may reuse.
            sockets_.erase(fd);
            boost::system::error_code ignored;
            // A connection to be reset closes at once, without a FIN first.
            asio::socket_base::linger linger;
            socket.get_option(linger, ignored);
            if (!linger.enabled()) socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            // Set last and under the lock, so acceptLoop() joins and erases the entry only when
            // this thread no longer touches it.
            connection.done = true;
        });
    }
}

// The flat buffer outlives each parser, so bytes a client already sent for its next request stay
// buffered.
void Server::serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
        // A new parser for each request, since a Beast parser handles one message.
        http::request_parser<http::string_body> parser;
        parser.body_limit(bodyLimit_);
        // Headers beyond 64 KiB fail the read and end the connection.
        parser.header_limit(64 * 1024);
        beast::error_code error;
        // Headers are read alone first so "100 Continue" can go out before the client sends its
        // body.
        http::read_header(socket, buffer, parser, error);
        if (error) return;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            // 11 is HTTP/1.1 in Beast's version numbering.
            http::response<http::empty_body> goOn{http::status::continue_, 11};
            http::write(socket, goOn, error);
            if (error) return;
        }
        http::read(socket, buffer, parser, error);
        if (error == http::error::body_limit) {
            Reply tooLarge = errorReply(413, "request_too_large", "Request body too large");
            // keepAlive false adds "Connection: close", and the connection ends after the 413.
            write(socket, tooLarge, false);
            return;
        }
        if (error) return;
        http::request<http::string_body>& request = parser.get();
        Incoming incoming;
        incoming.method = std::string(request.method_string());
        incoming.target = std::string(request.target());
        for (const auto& field : request) {
            incoming.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        incoming.body = std::move(request.body());
        const bool keepAlive = request.keep_alive();
        Reply reply = state_->handle(incoming);
        if (reply.held) {
            // Its destructor calls endHold() on every way out of this block, including the early
            // return below.
            struct EndHold {
                State& state;
                ~EndHold() { state.endHold(); }
            } endHold{*state_};
            // An upload whose client went away while it was held is dropped.
            if (!state_->awaitRelease(reply) || peerHasGone(socket)) return;
            reply = state_->handleReleased(incoming);
        }
        // A stop during the delay drops the connection without an answer.
        if (reply.delay.count() > 0 && !wait(reply.delay)) return;
        // A failed write, or a request that did not ask to keep the connection, ends it.
        if (!write(socket, reply, keepAlive) || !keepAlive) return;
    }
}

// Polls with zero timeout. True only when hang-up, error or a closed peer write side is already
// reported. Data waiting to be read does not count.
bool Server::peerHasGone(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Builds the head by hand for bodies written outside Beast. A 200 starts "HTTP/1.1 200 OK\r\n".
// Content-Length always comes from `length`.
std::string Server::head(const Reply& reply, std::uint64_t length, bool keepAlive) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    return text + "\r\n";
}

bool Server::writePaced(tcp::socket& socket, const Reply& reply, bool keepAlive) {
    std::ifstream in(reply.file, std::ios::binary);
    if (!in) return false;
    beast::error_code error;
    asio::write(socket, asio::buffer(head(reply, reply.fileSize, keepAlive)), error);
    if (error) return false;
    // The body in pieces about 50 ms apart, the last one when the duration is over.
    constexpr std::chrono::milliseconds kTick{50};
    // pace divided by 50 ms, at least 1. A pace of 1000 ms gives 20 ticks.
    const std::uint64_t ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(1, reply.pace / kTick));
    // At most one piece per byte, so no piece is empty. A 5-byte file over 1000 ms goes in 5
    // pieces.
    const std::uint64_t pieces = std::max<std::uint64_t>(1, std::min(ticks, reply.fileSize));
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(1 << 20);
    std::uint64_t sent = 0;
    std::vector<PacedPiece> sentPieces;
    const auto since = [&start](auto time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time - start);
    };
    for (std::uint64_t piece = 1; piece <= pieces && sent < reply.fileSize; ++piece) {
        // Piece k of n is due at start + pace·k/n. With 1000 ms and 20 pieces, piece 3 is due at
        // 150 ms and the last at 1000 ms.
        const auto due = start + reply.pace * static_cast<long long>(piece) / static_cast<long long>(pieces);
        // Rounded up so the wait never ends before the due time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (left.count() > 0 && !wait(left)) return false;
        // Bytes are split proportionally. 1000 bytes in 3 pieces end at 333, 666 and 1000, so the
        // sizes differ by at most one and sum to fileSize.
        const std::uint64_t end = reply.fileSize * piece / pieces;
        // The piece is on the record before its bytes go: a client that has
        // the whole body finds every piece there.
        sentPieces.push_back({since(due), since(std::chrono::steady_clock::now()), end - sent});
        // The whole list is stored each time, so State holds every piece sent so far of this body.
        state_->recordPacedBody(sentPieces);
        while (sent < end) {
            const auto size = static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), end - sent));
            // A file shorter than fileSize fails here, after the head promised the full length.
            if (!in.read(buffer.data(), size)) return false;
            asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(size)), error);
            if (error) return false;
            sent += static_cast<std::uint64_t>(size);
        }
    }
    return true;
}

// Chooses among a reset, a stalled half body, a paced file body, and a plain file or string body
// written by Beast.
bool Server::write(tcp::socket& socket, Reply& reply, bool keepAlive) {
    beast::error_code error;
    if (reply.stall && reply.stall->reset) {
        // A zero linger time makes the close send a reset.
        socket.set_option(asio::socket_base::linger(true, 0), error);
        // False makes serve() return, and the connection thread then closes the socket with this
        // zero linger.
        return false;
    }
    // The head announces the full length but only half the body follows. The thread then waits
    // stallFor and gives up the connection. A 10-byte body sends 5 bytes.
    if (reply.stall) {
        std::string body = reply.body;
        std::uint64_t length = body.size();
        if (!reply.file.empty()) {
            length = reply.fileSize;
            // For a file body only its first half is read from disk.
            body.assign(length / 2, '\0');
            std::ifstream in(reply.file, std::ios::binary);
            in.read(body.data(), static_cast<std::streamsize>(body.size()));
        }
        // head() adds no "Connection: close" here, so nothing tells the client the body will stop
        // short.
        std::string bytes = head(reply, length, true);
        bytes.append(body, 0, length / 2);
        asio::write(socket, asio::buffer(bytes), error);
        wait(reply.stall->stallFor);
        return false;
    }
    if (!reply.file.empty() && reply.pace.count() > 0) return writePaced(socket, reply, keepAlive);
    if (!reply.file.empty()) {
        http::response<http::file_body> response;
        response.result(reply.status);
        // Opened for reading. A missing file ends the connection without an answer.
        response.body().open(reply.file.c_str(), beast::file_mode::scan, error);
        if (error) return false;
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.keep_alive(keepAlive);
        // Sets Content-Length from the file or string size and the connection header from
        // keep_alive.
        response.prepare_payload();
        http::write(socket, response, error);
        return !error;
    }
    http::response<http::string_body> response;
    response.result(reply.status);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    http::write(socket, response, error);
    return !error;
}

}  // namespace nuv::standin
