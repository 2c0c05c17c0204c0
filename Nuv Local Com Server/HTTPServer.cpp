#include "Nuv Local Com Server/HTTPServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <signal.h>

#include <array>
#include <atomic>
#include <charconv>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Nuv Local Com Server/ServerLog.h"
#include "platform/Error.h"
#include "platform/LoopbackPeers.h"

namespace nuv {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Bytes of a pending answer written in one chunk at most.
constexpr std::size_t kChunkSize = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// drained (never parsed) for this long and up to this much, so that closing
// does not reset the connection before the client has read the answer.
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainLimit = 256 * 1024;
// Threads that make answers which may wait; more such requests queue.
constexpr int kWaitThreads = 8;
// How often the connections' time limits are checked: a limit ends its
// connection within this much after it passed. One timer for all
// connections, so that reading and writing a request costs no timer change.
constexpr auto kDeadlineCheckInterval = 250ms;
using Clock = std::chrono::steady_clock;

// Each thread the server starts has its own alternate signal stack, so the
// crash reporter can write a report when that thread's stack overflows.
class AlternateSignalStack {
public:
    AlternateSignalStack() : memory_(64 * 1024) {
        stack_t stack{};
        stack.ss_sp = memory_.data();
        stack.ss_size = memory_.size();
        ::sigaltstack(&stack, nullptr);
    }
    ~AlternateSignalStack() {
        stack_t stack{};
        stack.ss_flags = SS_DISABLE;
        ::sigaltstack(&stack, nullptr);
    }

private:
    std::vector<char> memory_;
};

}  // namespace

class HTTPSession;

struct HTTPServer::Impl {
    ConnectionFactory factory;
    Limits limits;
    net::io_context acceptContext{1};
    net::io_context connectionContext{1};
    net::executor_work_guard<net::io_context::executor_type> acceptWork{acceptContext.get_executor()};
    net::executor_work_guard<net::io_context::executor_type> connectionWork{connectionContext.get_executor()};
    std::thread acceptThread, connectionThread;
    // Answers that may wait (a process check, a launch) are made here, so a
    // page's cold launch holds up no other connection.
    net::io_context waitContext;
    net::executor_work_guard<net::io_context::executor_type> waitWork{waitContext.get_executor()};
    std::vector<std::thread> waitThreads;

    std::mutex stateMutex;  // start and stop
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // touched on the accept thread once listening
    std::atomic<bool> running{false};
    std::atomic<std::uint16_t> port{0};

    // Connection thread only.
    std::map<std::uint64_t, std::weak_ptr<HTTPSession>> sessions;
    std::uint64_t nextSessionId = 1;
    std::atomic<std::size_t> sessionCount{0};
    std::size_t refusalCount = 0;  // sockets being answered 503, apart from the limit

    // Connection thread only: the timer that ends connections whose time
    // limit passed; it runs while there are connections.
    net::steady_timer deadlineTimer{connectionContext};
    bool checkingDeadlines = false;

    // Accept thread only: when another user's connection was last logged.
    std::chrono::steady_clock::time_point strangerLogged{};
    std::uint64_t strangersUnlogged = 0;

    void accept(const std::shared_ptr<tcp::acceptor>& acceptor);
    bool isOwnUsersConnection(tcp::socket& socket);
    void startSession(tcp::socket socket);
    void checkDeadlinesSoon();
    void checkDeadlines();

    template <class Task>
    void runOn(net::io_context& context, Task task) {
        std::promise<void> done;
        net::post(context, [&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
};

// One accepted socket: reads requests one after the other, hands each to its
// NUVHTTPConnection and writes the answer. Everything runs on the connection
// thread.
class HTTPSession : public std::enable_shared_from_this<HTTPSession> {
public:
    HTTPSession(HTTPServer::Impl& server, std::uint64_t id, tcp::socket socket)
        : server_(server), id_(id), socket_(std::move(socket)) {}

    // The server is full: the client is told so (503) and the socket closes,
    // without reading its request.
    void refuseAsFull() {
        refusing_ = true;
        version_ = 11;
        writeBare(503, true);
    }

    void start() {
        char identifier[64];
        std::snprintf(identifier, sizeof identifier, "connection-%llu", static_cast<unsigned long long>(id_));
        std::weak_ptr<HTTPSession> weak = weak_from_this();
        auto executor = socket_.get_executor();
        auto dataAvailable = [weak, executor] {
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->pump();
            });
        };
        connection_ = server_.factory ? server_.factory(identifier, dataAvailable)
                                      : std::make_unique<NUVHTTPConnection>(identifier, dataAvailable);
        readHeader();
    }

    // `error`: what ended the socket. Nothing when this side chose to close or
    // the client closed in order (the end of its stream).
    void close(beast::error_code error = {}) {
        if (closed_) return;
        closed_ = true;
        if (pending_) pending_->connectionDidClose();
        pending_.reset();
        // A connection object that is making its answer elsewhere hears of
        // the close when the answer is back.
        const bool orderly = !error || error == net::error::operation_aborted || error == net::error::eof ||
                             error == http::error::end_of_stream || error == http::error::partial_message;
        if (connection_ && !answering_) connection_->connectionDidDie(orderly ? std::string() : error.message());
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        server_.sessions.erase(id_);
        if (refusing_) {
            --server_.refusalCount;
        } else {
            server_.sessionCount.fetch_sub(1);
        }
    }

    // Called by the deadline timer: ends what the connection waits for once
    // its time limit passed; the operation then ends with a time-out.
    void checkDeadline(Clock::time_point now) {
        if (closed_ || now < deadline_) return;
        deadline_ = Clock::time_point::max();
        timedOut_ = true;
        beast::error_code ec;
        socket_.cancel(ec);
    }

private:
    void expiresAfter(Clock::duration limit) { deadline_ = Clock::now() + limit; }
    void expiresNever() { deadline_ = Clock::time_point::max(); }

    // An operation's result: one the deadline timer cut short is a time-out.
    beast::error_code outcome(beast::error_code ec) const {
        if (timedOut_ && ec == net::error::operation_aborted) return beast::error::timeout;
        return ec;
    }

    void readHeader() {
        if (closed_) return;
        headerParser_.emplace();
        headerParser_->header_limit(server_.limits.headerLimit);
        // The declared length is judged after the header (an empty optional
        // here would refuse every body, so the limit is the largest length).
        headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        bodyParser_.reset();
        expiresAfter(server_.limits.readTimeout);
        http::async_read_header(socket_, buffer_, *headerParser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onHeader(self->outcome(ec));
        });
    }

    void onHeader(beast::error_code ec) {
        if (closed_) return;
        if (ec) return readFailed(ec);
        const auto& header = headerParser_->get();
        version_ = header.version();
        const std::string method(header.method_string());
        const std::string target(header.target());
        const bool chunked = headerParser_->chunked();
        const auto declared = headerParser_->content_length();
        const std::optional<std::uint64_t> length = declared ? std::optional<std::uint64_t>(*declared) : std::nullopt;

        if (auto status = NUVHTTPConnection::answerForHeader(method, target, length, chunked))
            return writeBare(*status, true);
        if (headerParser_->is_done()) return dispatch(headerParser_->release(), {});

        bodyParser_.emplace(std::move(*headerParser_));
        headerParser_.reset();
        bodyParser_->body_limit(kMaximumRequestBodyLength);
        http::async_read(socket_, buffer_, *bodyParser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            ec = self->outcome(ec);
            if (self->closed_) return;
            if (ec) return self->readFailed(ec);
            auto request = self->bodyParser_->release();
            std::string body = std::move(request.body());
            self->dispatch(std::move(request), std::move(body));
        });
    }

    void readFailed(beast::error_code ec) {
        // A request line or header that does not parse is answered; a client
        // that went away or took too long is not.
        HTTP_LOG_DEBUG("Reading a request on connection-{} ended: {}", id_, ec.message());
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return writeBare(400, true);
        close(ec);
    }

    template <class Request>
    void dispatch(Request request, std::string body) {
        HTTPRequest incoming;
        incoming.method = std::string(request.method_string());
        incoming.target = std::string(request.target());
        incoming.version = request.version();
        incoming.headers.reserve(8);
        for (const auto& field : request) incoming.headers.emplace_back(field.name_string(), field.value());
        incoming.body = std::move(body);
        keepAlive_ = request.keep_alive();

        if (connection_->answerMayWait(incoming)) {
            // The connection object is handed over whole: this session touches
            // it again only once the answer is back.
            answering_ = true;
            net::post(server_.waitContext, [self = shared_from_this(), incoming = std::move(incoming)] {
                HTTPResponse response = self->connection_->httpResponseForMethod(incoming);
                net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
                    self->answering_ = false;
                    if (self->closed_) return self->connection_->connectionDidDie();
                    self->answer(response);
                });
            });
            return;
        }
        HTTPResponse response = connection_->httpResponseForMethod(incoming);
        if (closed_) return;
        answer(response);
    }

    void answer(HTTPResponse& response) {
        std::visit(
            [this](auto& answer) {
                using T = std::decay_t<decltype(answer)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    writeBare(404, !keepAlive_);
                } else if constexpr (std::is_same_v<T, HTTPErrorResponse>) {
                    writeBare(answer.status, !keepAlive_);
                } else if constexpr (std::is_same_v<T, std::shared_ptr<NUVHTTPCORSDataResponse>>) {
                    writeData(*answer);
                } else {
                    startAsync(answer);
                }
            },
            response);
    }

    void writeBare(int status, bool closeAfter) {
        auto response = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), version_);
        response->set(http::field::content_length, "0");
        response->keep_alive(!closeAfter);
        write(response, closeAfter);
    }

    void writeData(const NUVHTTPCORSDataResponse& answer) {
        if (version_ == 11) return writeDataDirectly(answer);
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, version_);
        for (const auto& [name, value] : answer.httpHeaders()) response->set(name, value);
        response->body() = answer.data();
        response->prepare_payload();
        response->keep_alive(keepAlive_);
        write(response, !keepAlive_);
    }

    // An HTTP/1.1 answer whose body is whole: the bytes Beast's serializer
    // would write (status line, the answer's headers in order, the length,
    // "Connection: close" when the connection ends), composed into this
    // session's own buffer and written in one go.
    void writeDataDirectly(const NUVHTTPCORSDataResponse& answer) {
        out_.clear();
        out_ += "HTTP/1.1 200 OK\r\n";
        answer.forEachHTTPHeader([this](std::string_view name, std::string_view value) {
            out_ += name;
            out_ += ": ";
            out_ += value;
            out_ += "\r\n";
        });
        char length[24];
        const auto end = std::to_chars(length, length + sizeof length, answer.data().size()).ptr;
        out_ += "Content-Length: ";
        out_.append(length, end);
        out_ += "\r\n";
        if (!keepAlive_) out_ += "Connection: close\r\n";
        out_ += "\r\n";
        out_ += answer.data();
        const bool closeAfter = !keepAlive_;
        expiresAfter(server_.limits.writeTimeout);
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
            ec = self->outcome(ec);
            if (self->closed_) return;
            if (ec) return self->close(ec);
            if (closeAfter) return self->drainAndClose();
            self->readHeader();
        });
    }

    template <class Response>
    void write(const std::shared_ptr<Response>& response, bool closeAfter) {
        expiresAfter(server_.limits.writeTimeout);
        http::async_write(socket_, *response,
                          [self = shared_from_this(), response, closeAfter](beast::error_code ec, std::size_t) {
                              ec = self->outcome(ec);
                              if (self->closed_) return;
                              if (ec) return self->close(ec);
                              if (closeAfter) return self->drainAndClose();
                              self->readHeader();
                          });
    }

    // Ends the connection once the client has had the answer: no more is
    // sent, what it still sends is thrown away, then the socket closes.
    void drainAndClose() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close(ec);
        drained_ = 0;
        expiresAfter(kDrainTime);
        drain();
    }

    void drain() {
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
        socket_.async_read_some(net::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            ec = self->outcome(ec);
            if (self->closed_) return;
            self->drained_ += n;
            if (ec || self->drained_ >= kDrainLimit) return self->close();
            self->drain();
        });
    }

    // --- A relayed request's answer: headers now, the body when it comes ---

    void startAsync(const std::shared_ptr<NUVHTTPCORSAsyncDataResponse>& answer) {
        pending_ = answer;
        chunked_ = version_ >= 11;
        if (!chunked_) keepAlive_ = false;
        asyncHead_ = std::make_unique<http::response<http::empty_body>>(http::status::ok, version_);
        for (const auto& [name, value] : answer->httpHeaders()) asyncHead_->set(name, value);
        if (chunked_) asyncHead_->chunked(true);
        asyncHead_->keep_alive(keepAlive_);
        asyncSerializer_ = std::make_unique<http::response_serializer<http::empty_body>>(*asyncHead_);
        writing_ = true;
        expiresAfter(server_.limits.writeTimeout);
        http::async_write_header(socket_, *asyncSerializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            ec = self->outcome(ec);
            self->writing_ = false;
            if (self->closed_) return;
            if (ec) return self->close(ec);
            self->headWritten_ = true;
            self->expiresNever();
            self->pump();
        });
        watchForClose();
    }

    // Notices a client that goes away while its answer is pending. What a
    // client sends meanwhile stays in the buffer for the next request.
    void watchForClose() {
        if (watching_ || closed_ || buffer_.size() >= server_.limits.headerLimit) return;
        watching_ = true;
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->watching_ = false;
            if (!ec) self->buffer_.commit(n);
            if (self->closed_) return;
            if (ec && ec != net::error::operation_aborted) return self->close(ec);
            if (self->pending_) {
                if (!ec) self->watchForClose();
                return;
            }
            if (self->resumeAfterWatch_) {
                self->resumeAfterWatch_ = false;
                self->readHeader();
            }
        });
    }

    // Writes what the answer has now: its next chunk and, once it is done,
    // the closing chunk, in one gather write.
    void pump() {
        if (closed_ || !pending_ || writing_ || !headWritten_) return;
        chunk_ = pending_->readDataOfLength(kChunkSize);
        const bool last = pending_->isDone();
        if (chunk_.empty() && !last) return;
        if (!chunked_ && chunk_.empty()) return finishAsync();

        // Handed to the write by value: the write outlives this call, and
        // unused pieces are empty.
        std::array<net::const_buffer, 3> pieces{};
        std::size_t count = 0;
        if (chunked_ && !chunk_.empty()) {
            char size[24];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk_.size());
            chunkHead_.assign(size, static_cast<std::size_t>(n));
            pieces[count++] = net::buffer(chunkHead_);
        }
        if (!chunk_.empty()) pieces[count++] = net::buffer(chunk_);
        if (chunked_) {
            static constexpr std::string_view kAfterData = "\r\n", kAfterDataAndLast = "\r\n0\r\n\r\n",
                                              kLast = "0\r\n\r\n";
            const std::string_view tail = chunk_.empty() ? kLast : last ? kAfterDataAndLast : kAfterData;
            pieces[count++] = net::buffer(tail.data(), tail.size());
        }
        writing_ = true;
        expiresAfter(server_.limits.writeTimeout);
        net::async_write(socket_, pieces,
                         [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
                             ec = self->outcome(ec);
                             self->writing_ = false;
                             if (self->closed_) return;
                             if (ec) return self->close(ec);
                             self->expiresNever();
                             if (last) return self->finishAsync();
                             self->pump();
                         });
    }

    void finishAsync() {
        pending_.reset();
        headWritten_ = false;
        asyncSerializer_.reset();
        asyncHead_.reset();
        connection_->setAsyncResponse(nullptr);
        if (!keepAlive_) return drainAndClose();
        if (watching_) {
            resumeAfterWatch_ = true;
            beast::error_code ec;
            socket_.cancel(ec);
            return;
        }
        readHeader();
    }

    HTTPServer::Impl& server_;
    std::uint64_t id_;
    tcp::socket socket_;
    // The time limit of the read or write under way (none while an answer
    // waits for its body); the server's deadline timer enforces it.
    Clock::time_point deadline_ = Clock::time_point::max();
    bool timedOut_ = false;
    beast::flat_buffer buffer_;
    std::string out_;  // the bytes of a whole answer being written
    std::unique_ptr<NUVHTTPConnection> connection_;
    std::optional<http::request_parser<http::empty_body>> headerParser_;
    std::optional<http::request_parser<http::string_body>> bodyParser_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool closed_ = false;
    bool refusing_ = false;
    bool answering_ = false;  // the connection object makes an answer on a wait thread

    std::shared_ptr<NUVHTTPCORSAsyncDataResponse> pending_;
    std::unique_ptr<http::response<http::empty_body>> asyncHead_;
    std::unique_ptr<http::response_serializer<http::empty_body>> asyncSerializer_;
    std::string chunk_, chunkHead_;
    bool chunked_ = true;
    bool headWritten_ = false;
    bool writing_ = false;
    bool watching_ = false;
    bool resumeAfterWatch_ = false;

    std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
    std::size_t drained_ = 0;
};

void HTTPServer::Impl::accept(const std::shared_ptr<tcp::acceptor>& acceptor) {
    acceptor->async_accept(connectionContext, [this, acceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec && !isOwnUsersConnection(socket)) {
            beast::error_code ignored;
            socket.close(ignored);
            return accept(acceptor);
        }
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);  // an answer's last piece never waits for an acknowledgement
            net::post(connectionContext, [this, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
                startSession(std::move(*s));
            });
            return accept(acceptor);
        }
        // Out of descriptors or similar: try again shortly instead of spinning.
        HTTP_LOG_ERROR("Accepting a connection failed: {}", ec.message());
        auto timer = std::make_shared<net::steady_timer>(acceptContext, 100ms);
        timer->async_wait([this, acceptor, timer](beast::error_code) {
            if (acceptor->is_open()) accept(acceptor);
        });
    });
}

// Only this user reaches this user's programs: a connection from a process
// of another user (or one whose owner cannot be found) is closed before a
// byte of it is read. Runs on the accept thread.
bool HTTPServer::Impl::isOwnUsersConnection(tcp::socket& socket) {
    const std::optional<uid_t> owner = connectedPeerOwner(socket.native_handle());
    if (owner && *owner == ::geteuid()) return true;
    // Logged at most once a second, with how many went unlogged meanwhile.
    const auto now = std::chrono::steady_clock::now();
    if (now - strangerLogged < 1s) {
        ++strangersUnlogged;
        return false;
    }
    HTTP_LOG_WARN("Closed a connection of another user ({}); {} more since the last such line",
                  owner ? std::to_string(*owner) : std::string("owner unknown"), strangersUnlogged);
    strangerLogged = now;
    strangersUnlogged = 0;
    return false;
}

void HTTPServer::Impl::startSession(tcp::socket socket) {
    // Sockets answered 503 at once, at most this many at a time; beyond, closed.
    constexpr std::size_t kMaximumRefusals = 64;
    const bool full = sessionCount.load() >= limits.maximumConnections;
    if (!running || (full && refusalCount >= kMaximumRefusals)) {
        beast::error_code ec;
        socket.close(ec);
        return;
    }
    const std::uint64_t id = nextSessionId++;
    if (full) {
        auto refusal = std::make_shared<HTTPSession>(*this, id, std::move(socket));
        sessions[id] = refusal;
        ++refusalCount;
        checkDeadlinesSoon();
        refusal->refuseAsFull();
        return;
    }
    auto session = std::make_shared<HTTPSession>(*this, id, std::move(socket));
    sessions[id] = session;
    sessionCount.fetch_add(1);
    checkDeadlinesSoon();
    session->start();
}

void HTTPServer::Impl::checkDeadlinesSoon() {
    if (checkingDeadlines) return;
    checkingDeadlines = true;
    deadlineTimer.expires_after(kDeadlineCheckInterval);
    deadlineTimer.async_wait([this](beast::error_code ec) {
        checkingDeadlines = false;
        if (!ec) checkDeadlines();
    });
}

void HTTPServer::Impl::checkDeadlines() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<HTTPSession>> open;
    open.reserve(sessions.size());
    for (const auto& [id, weak] : sessions)
        if (auto session = weak.lock()) open.push_back(std::move(session));
    // A session that ends here leaves the table: not while walking it.
    for (const auto& session : open) session->checkDeadline(now);
    if (!sessions.empty()) checkDeadlinesSoon();
}

HTTPServer::HTTPServer(ConnectionFactory factory) : HTTPServer(std::move(factory), Limits{}) {}

HTTPServer::HTTPServer(ConnectionFactory factory, Limits limits) : impl_(std::make_unique<Impl>()) {
    impl_->factory = std::move(factory);
    impl_->limits = limits;
    impl_->acceptThread = std::thread([impl = impl_.get()] {
        AlternateSignalStack stack;
        impl->acceptContext.run();
    });
    impl_->connectionThread = std::thread([impl = impl_.get()] {
        AlternateSignalStack stack;
        impl->connectionContext.run();
    });
    for (int i = 0; i < kWaitThreads; ++i) {
        impl_->waitThreads.emplace_back([impl = impl_.get()] {
            AlternateSignalStack stack;
            impl->waitContext.run();
        });
    }
}

HTTPServer::~HTTPServer() {
    stop();
    // Answers still waiting are dropped; one that is being made finishes first.
    impl_->waitWork.reset();
    impl_->waitContext.stop();
    for (auto& thread : impl_->waitThreads) thread.join();
    impl_->acceptWork.reset();
    impl_->connectionWork.reset();
    impl_->acceptContext.stop();
    impl_->connectionContext.stop();
    impl_->acceptThread.join();
    impl_->connectionThread.join();
}

bool HTTPServer::start(std::uint16_t port, Error* error) {
    std::lock_guard lock(impl_->stateMutex);
    if (impl_->running) return true;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    auto listen = [&](const tcp::endpoint& endpoint, bool optional) -> bool {
        auto acceptor = std::make_shared<tcp::acceptor>(impl_->acceptContext);
        beast::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (!ec) {
            acceptors.push_back(acceptor);
            return true;
        }
        // A machine without ::1 is served on 127.0.0.1 alone.
        if (optional && (ec == net::error::address_family_not_supported ||
                         ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT))
            return true;
        Error::report(error, errnoError("listening on " + endpoint.address().to_string() + " port " +
                                            std::to_string(port), ec.value()));
        return false;
    };
    if (!listen({net::ip::address_v4::loopback(), port}, false) ||
        !listen({net::ip::address_v6::loopback(), port}, true)) {
        for (auto& acceptor : acceptors) {
            beast::error_code ec;
            acceptor->close(ec);
        }
        return false;
    }
    impl_->acceptors = acceptors;
    impl_->port = port;
    impl_->running = true;
    net::post(impl_->acceptContext, [impl = impl_.get(), acceptors] {
        for (const auto& acceptor : acceptors) impl->accept(acceptor);
    });
    return true;
}

void HTTPServer::stop() {
    std::lock_guard lock(impl_->stateMutex);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->runOn(impl_->acceptContext, [impl = impl_.get()] {
        for (auto& acceptor : impl->acceptors) {
            beast::error_code ec;
            acceptor->close(ec);
        }
        impl->acceptors.clear();
    });
    impl_->runOn(impl_->connectionContext, [impl = impl_.get()] {
        auto sessions = impl->sessions;
        for (auto& [id, weak] : sessions)
            if (auto session = weak.lock()) session->close();
    });
    impl_->port = 0;
}

bool HTTPServer::isRunning() const {
    return impl_->running;
}

std::uint16_t HTTPServer::listeningPort() const {
    return impl_->port;
}

std::size_t HTTPServer::connectionCount() const {
    return impl_->sessionCount;
}

}  // namespace nuv
