/*
 * Runs the extension's Unix-domain socket service: an I/O thread drives one asio context that
 * accepts connections, reads length-prefixed frames and decodes each into a request, while the
 * requests themselves run on a thread pool or a supplied executor. Each Connection owns its
 * socket, output queue and counters, and it is the Channel through which Repliers on worker
 * threads post reply frames back to the I/O thread. Only the I/O thread touches a Connection's
 * state and the shared set of connections, which holds the owning references until close().
 * start() prepares a private folder, takes the lock, binds through the folder's descriptor and
 * starts the loop. stop() and the destructor tear all of this down in a fixed order.
 */
#include "TessaroFinderSyncExtension/ExtensionService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "logging/Log.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"

namespace nuv::finderext {

namespace asio = boost::asio;
using Json = nlohmann::json;
using LocalSocket = asio::local::stream_protocol::socket;
namespace fs = std::filesystem;

// --- replies

class Replier::Channel {
public:
    virtual ~Channel() = default;
    // An encoded frame; `final` ends one counted request.
    virtual void send(std::string frame, bool final) = 0;
};

// State is shared by every copy of one Replier, so its destructor runs when the last copy goes.
struct Replier::State {
    State(std::shared_ptr<Channel> channel_, std::int64_t id_) : channel(std::move(channel_)), id(id_) {}
    // A request that ends without a final reply still gets one, marked final, so the connection's
    // unanswered count drops. A null channel, used for silent operations, sends nothing here.
    ~State() {
        if (channel && !done) channel->send(encodeFrame(refusalMessage(id, "no answer")), true);
    }
    // Sends under the lock: the loop takes posted frames in the order sent.
    void send(const Json& message, bool final) {
        std::lock_guard lock(mutex);
        // `done` makes the first final reply the last frame of the request: later answers,
        // refusals and progress are all dropped.
        if (!channel || done) return;
        // Set before sending, under the lock, so two threads racing to answer produce exactly one
        // final frame.
        if (final) done = true;
        channel->send(encodeFrame(message), final);
    }

    const std::shared_ptr<Channel> channel;
    const std::int64_t id;
    std::mutex mutex;
    bool done = false;
};

Replier::Replier(std::shared_ptr<Channel> channel, std::int64_t id)
    : state_(std::make_shared<State>(std::move(channel), id)) {}

std::int64_t Replier::id() const { return state_->id; }

void Replier::answer(Json result) const { state_->send(resultMessage(state_->id, std::move(result)), true); }

void Replier::refuse(std::string_view reason) const { state_->send(refusalMessage(state_->id, reason), true); }

// Non-final: any number of progress frames may go out before the answer, and none after it.
void Replier::progress(std::int64_t completed, std::int64_t total) const {
    state_->send(progressMessage(state_->id, completed, total), false);
}

namespace {

// A fixed set of threads running work in arrival order. The queue is not
// bounded here: the connection and per-connection limits bound it.
class ServicePool {
public:
    // Each thread captures `this`, so the pool must stay where it is; it is held through a
    // unique_ptr.
    explicit ServicePool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~ServicePool() { shutdown(); }

    // Once shutdown has begun, submitted work is dropped without running.
    void submit(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            queue_.push_back(std::move(work));
        }
        available_.notify_one();
    }

    // Drops waiting work, lets running work end, joins the threads.
    void shutdown() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        available_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

private:
    void run() {
        prepareThreadForCrashReports();
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // Stopping wins over waiting work. Any work still queued was already swapped out
                // by shutdown().
                available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock so that the other threads can take work at the same time.
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Connection;

// Held through a shared_ptr by the Impl, the I/O thread and every Connection, so the context
// outlives whichever of them ends last.
struct Shared {
    asio::io_context context;
    ServiceHandler* handler = nullptr;
    ExtensionService::Executor execute;
    // Owning references. A Connection leaves the set only in close().
    std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
};

class Connection : public Replier::Channel, public std::enable_shared_from_this<Connection> {
public:
    // `shared_` is declared before `frameTimer_`, so it has already been initialized when the
    // timer uses its context.
    Connection(std::shared_ptr<Shared> shared, LocalSocket socket, int peerPid)
        : shared_(std::move(shared)), socket_(std::move(socket)), frameTimer_(shared_->context), peerPid_(peerPid) {}

    void start() { read(); }

    // Any thread.
    void send(std::string frame, bool final) override {
        asio::post(shared_->context, [self = shared_from_this(), frame = std::move(frame), final]() mutable {
            if (final && self->unanswered_ > 0) --self->unanswered_;
            self->enqueue(std::move(frame));
        });
    }

    // Any thread: an unanswered operation has run.
    void finishedSilently() {
        asio::post(shared_->context, [self = shared_from_this()] {
            if (self->unanswered_ > 0) --self->unanswered_;
        });
    }

    // Idempotent. Cancelling the timer and closing the socket make any pending read, write or wait
    // complete with an error. Those handlers each hold `self`, so the object outlives the erase
    // below until they have run and checked `closed_`.
    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        frameTimer_.cancel();
        socket_.shutdown(LocalSocket::shutdown_both, ignored);
        socket_.close(ignored);
        output_.clear();
        if (session_) {
            // The session is moved out first, so closed() is called once even if close() is
            // entered again.
            auto session = std::move(session_);
            session->closed();
        }
        shared_->connections.erase(shared_from_this());
    }

private:
    void read() {
        // Once a close is pending, no more frames are read, so no new requests start while the
        // last reply drains.
        if (closed_ || closing_) return;
        socket_.async_read_some(asio::buffer(readBuffer_),
                                [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                                    self->didRead(error, size);
                                });
    }

    void didRead(const boost::system::error_code& error, std::size_t size) {
        if (closed_) return;
        if (error) {
            close();
            return;
        }
        std::vector<std::string> frames;
        // feed() returns false for a declared length of 0 or one over kMaximumFrameLength. Such a
        // stream cannot be resynchronized, so the connection closes.
        if (!reader_.feed(std::string_view(readBuffer_.data(), size), frames)) {
            NV_LOG_ERROR("Closing a connection (pid {}): a message length was 0 or over {} bytes", peerPid_,
                         kMaximumFrameLength);
            close();
            return;
        }
        // Frames are processed in arrival order. If one closes the connection or starts closing
        // it, the rest of this read is discarded.
        for (auto& frame : frames) {
            process(frame);
            if (closed_ || closing_) return;
        }
        watchPartialFrame(!frames.empty());
        read();
    }

    // A frame cut off ends the connection after kFrameTimeLimit.
    void watchPartialFrame(bool framesEnded) {
        if (!reader_.partial()) {
            if (timerArmed_) {
                frameTimer_.cancel();
                timerArmed_ = false;
            }
            return;
        }
        if (timerArmed_ && !framesEnded) return;
        timerArmed_ = true;
        const std::uint64_t generation = ++timerGeneration_;
        frameTimer_.expires_after(kFrameTimeLimit);
        frameTimer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
            if (error || self->closed_ || generation != self->timerGeneration_) return;
            NV_LOG_ERROR("Closing a connection (pid {}): a message did not arrive whole within {} seconds",
                         self->peerPid_, kFrameTimeLimit.count());
            self->close();
        });
    }

    void process(const std::string& frame) {
        // Before a successful connect, requests are checked as principal operations. After it,
        // they are checked against the session's protocol.
        DecodedFrame decoded =
            decodeRequest(frame, session_ ? ConnectionRole::Protocol : ConnectionRole::Principal);
        switch (decoded.outcome) {
        // A frame so malformed that the stream cannot continue: the refusal carries no id, and the
        // connection closes once it has been written.
        case DecodedFrame::Outcome::RefusedClosing:
            NV_LOG_ERROR("Closing a connection (pid {}): {}", peerPid_, decoded.refusal);
            enqueue(encodeFrame(refusalMessage(std::nullopt, decoded.refusal)));
            closeAfterOutput();
            return;
        case DecodedFrame::Outcome::Refused:
            NV_LOG_ERROR("Refused a request (pid {}): {}", peerPid_, decoded.refusal);
            enqueue(encodeFrame(refusalMessage(decoded.id, decoded.refusal)));
            return;
        case DecodedFrame::Outcome::Request:
            break;
        }
        Request& request = decoded.request;
        // connect runs synchronously on the I/O thread and does not count against the unanswered
        // limit.
        if (request.op == kConnectOp) {
            std::string refusal;
            auto session = shared_->handler->connect(request.message["endpoint"].get<std::string>(), &refusal);
            if (!session) {
                enqueue(encodeFrame(refusalMessage(request.id, refusal.empty() ? "unknown endpoint" : refusal)));
                return;
            }
            session_ = std::move(session);
            enqueue(encodeFrame(resultMessage(request.id, Json::object())));
            return;
        }
        // For example, with 32 requests awaiting a final frame, the 33rd is refused at once and is
        // not counted. The count drops when a final frame is posted or a silent operation
        // finishes.
        if (unanswered_ >= kMaximumUnansweredRequests) {
            enqueue(encodeFrame(refusalMessage(request.id, "too many unanswered requests")));
            return;
        }
        ++unanswered_;
        const bool silent = operationIsUnanswered(request.op);
        auto self = shared_from_this();
        // The lambda captures the session and the Connection by value, so both stay alive even if
        // the connection closes before the work runs. The reply is then dropped in enqueue().
        shared_->execute([self, session = session_, handler = shared_->handler, silent,
                               request = std::move(request)] {
            // A local replier: if the handler neither answers nor keeps a copy, its State
            // destructor sends "no answer" when this lambda returns.
            const Replier replier(silent ? nullptr : std::static_pointer_cast<Replier::Channel>(self), request.id);
            try {
                if (session)
                    session->handle(request, replier);
                else
                    handler->handlePrincipal(request, replier);
            } catch (const std::exception& e) {
                NV_LOG_ERROR("{} failed: {}", request.op, e.what());
                replier.refuse("internal error");
            } catch (...) {
                NV_LOG_ERROR("{} failed", request.op);
                replier.refuse("internal error");
            }
            if (silent) self->finishedSilently();
        });
    }

    // The byte count includes the frame being written, because a frame is only subtracted once its
    // write completes. For example, 1,048,000 bytes waiting plus a 1,000-byte frame gives
    // 1,049,000, which exceeds 1,048,576, so the connection is dropped.
    void enqueue(std::string frame) {
        if (closed_) return;
        outputBytes_ += frame.size();
        if (outputBytes_ > kMaximumWaitingOutput) {
            NV_LOG_ERROR("Dropping a connection (pid {}): it reads no answers and {} bytes wait", peerPid_,
                         outputBytes_);
            close();
            return;
        }
        output_.push_back(std::move(frame));
        if (!writing_) write();
    }

    // Only one async_write runs at a time. The front string stays valid because it is popped only
    // in the completion handler, and push_back on a deque does not move existing elements.
    void write() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(output_.front()),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              if (self->closed_) return;
                              if (error) {
                                  self->close();
                                  return;
                              }
                              self->outputBytes_ -= self->output_.front().size();
                              self->output_.pop_front();
                              if (!self->output_.empty()) {
                                  self->write();
                                  return;
                              }
                              self->writing_ = false;
                              // This is where a closeAfterOutput() waiting for the output to drain
                              // completes.
                              if (self->closing_) self->close();
                          });
    }

    // Closes once the last answer is out; a peer that does not take it within
    // kFrameTimeLimit is closed anyway.
    void closeAfterOutput() {
        closing_ = true;
        if (!writing_) {
            close();
            return;
        }
        const std::uint64_t generation = ++timerGeneration_;
        frameTimer_.expires_after(kFrameTimeLimit);
        frameTimer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
            if (error || self->closed_ || generation != self->timerGeneration_) return;
            self->close();
        });
    }

    std::shared_ptr<Shared> shared_;
    LocalSocket socket_;
    asio::steady_timer frameTimer_;
    int peerPid_;
    // One read may bring several frames or only part of one; FrameReader keeps the remainder
    // between reads.
    std::array<char, 65536> readBuffer_{};
    FrameReader reader_;
    std::deque<std::string> output_;
    std::size_t outputBytes_ = 0;
    std::size_t unanswered_ = 0;
    std::uint64_t timerGeneration_ = 0;
    // Only tracks the partial-frame deadline; closeAfterOutput() re-arms the timer without setting
    // it.
    bool timerArmed_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::shared_ptr<ProtocolSession> session_;
};

}  // namespace

struct ExtensionService::Impl {
    // The service's own pool is created only when no executor is given. The lambda below holds a
    // raw pointer, and the destructor shuts the pool down.
    Impl(ServiceHandler& handler, std::size_t poolThreads, Executor executor)
        : shared(std::make_shared<Shared>()), acceptor(shared->context) {
        shared->handler = &handler;
        if (executor) {
            shared->execute = std::move(executor);
        } else {
            pool = std::make_unique<ServicePool>(poolThreads);
            shared->execute = [pool = pool.get()](std::function<void()> work) { pool->submit(std::move(work)); };
        }
    }

    // Re-arms itself after each connection. It stops only when cancelled or when the acceptor has
    // closed; any other error is logged and accepting continues.
    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& error, LocalSocket socket) {
            if (error) {
                if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
                NV_LOG_ERROR("Accepting a connection failed: {}", error.message());
                accept();
                return;
            }
            admit(std::move(socket));
            accept();
        });
    }

    // The peer's credentials come from the kernel (SO_PEERCRED), and only processes with this
    // process's effective uid are served. Returning without keeping `socket` closes it.
    void admit(LocalSocket socket) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            size != sizeof peer) {
            NV_LOG_ERROR("Closing a connection whose peer is unknown");
            return;
        }
        if (peer.uid != ::geteuid()) {
            NV_LOG_ERROR("Refused a connection of another user: uid {}, pid {}", peer.uid, peer.pid);
            return;
        }
        if (shared->connections.size() >= kMaximumConnections) {
            NV_LOG_ERROR("Refused a connection (pid {}): {} are open", peer.pid, kMaximumConnections);
            // A best-effort refusal: non-blocking, and MSG_NOSIGNAL keeps a peer that has already
            // gone from raising SIGPIPE.
            const std::string frame = encodeFrame(refusalMessage(std::nullopt, "too many connections"));
            [[maybe_unused]] ssize_t sent =
                ::send(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
        auto connection = std::make_shared<Connection>(shared, std::move(socket), peer.pid);
        shared->connections.insert(connection);
        connection->start();
    }

    std::shared_ptr<Shared> shared;
    std::unique_ptr<ServicePool> pool;
    asio::local::stream_protocol::acceptor acceptor;
    // Keeps run() from returning while nothing is pending. It is reset by stop() on the loop
    // itself.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread ioThread;
    fs::path path;
    // Both descriptors stay open while listening: the folder's descriptor is used for binding and
    // unlinking, and the lock lasts as long as its descriptor.
    int folderFd = -1;
    int lockFd = -1;
    bool listening = false;
};

ExtensionService::ExtensionService(ServiceHandler& handler, std::size_t poolThreads)
    : impl_(std::make_unique<Impl>(handler, poolThreads, nullptr)) {}

ExtensionService::ExtensionService(ServiceHandler& handler, Executor executor)
    : impl_(std::make_unique<Impl>(handler, 0, std::move(executor))) {}

ExtensionService::~ExtensionService() {
    stop();
    Impl& impl = *impl_;
    // Waits for running requests. Their replies are posted to a context that no longer runs, which
    // the following lines handle.
    if (impl.pool) impl.pool->shutdown();
    // Replies sent after the loop ended still hold their connections:
    // running them now lets both go.
    impl.shared->context.restart();
    impl.shared->context.poll();
    impl.shared->connections.clear();
}

const fs::path& ExtensionService::path() const { return impl_->path; }

ExtensionService::StartResult ExtensionService::start(const fs::path& path, Error* error) {
    Impl& impl = *impl_;
    // A second start() while listening changes nothing, even when given another path.
    if (impl.listening) return StartResult::Listening;
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    // Every failure after the descriptors were opened closes them here, so a later start() can try
    // again from scratch.
    auto refuse = [&](const std::string& why) {
        Error::report(error, Error("NuvEditFinderExtension", 1, why));
        if (impl.lockFd >= 0) ::close(impl.lockFd);
        if (impl.folderFd >= 0) ::close(impl.folderFd);
        impl.lockFd = impl.folderFd = -1;
        return StartResult::Refused;
    };
    // sun_path counts the terminating NUL, so on Linux, where it is 108 bytes, the path may have
    // at most 107 characters.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return refuse("the socket path is too long: " + path.string());

    // The folder: made private, and only used when it is a real folder of
    // this user's that nobody else may enter.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse("cannot make the socket folder " + folder.string() + ": " + std::strerror(errno));
    // O_NOFOLLOW refuses a symlink in place of the folder, and O_DIRECTORY refuses anything that
    // is not a directory.
    impl.folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (impl.folderFd < 0) return refuse("the socket folder " + folder.string() + " is not a real folder");
    struct stat folderStatus {};
    if (::fstat(impl.folderFd, &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        return refuse("the socket folder " + folder.string() + " is not a real folder");
    if (folderStatus.st_uid != ::geteuid())
        return refuse("the socket folder " + folder.string() + " belongs to another user");
    // Any group or other bit triggers the chmod. For example, 0755 & 077 = 055, so the folder
    // becomes 0700.
    if ((folderStatus.st_mode & 077) != 0 && ::fchmod(impl.folderFd, 0700) != 0)
        return refuse("the socket folder " + folder.string() + " cannot be made private");

    // The lock decides who may remove a stale socket and bind.
    const std::string lockName = name + ".lock";
    impl.lockFd = ::openat(impl.folderFd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl.lockFd < 0) return refuse("cannot open the socket lock: " + std::string(std::strerror(errno)));
    // Non-blocking: if another process holds the lock, EWOULDBLOCK becomes AlreadyRunning with
    // code 2 instead of a wait.
    if (::flock(impl.lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        ::close(impl.lockFd);
        ::close(impl.folderFd);
        impl.lockFd = impl.folderFd = -1;
        if (lockError == EWOULDBLOCK) {
            Error::report(error, Error("NuvEditFinderExtension", 2, "another instance holds the socket"));
            return StartResult::AlreadyRunning;
        }
        return refuse("cannot lock the socket: " + std::string(std::strerror(lockError)));
    }
    struct stat existing {};
    // Holding the lock means no live service owns a socket here, so an existing socket is stale.
    // Anything else, including a symlink (not followed), is refused rather than removed.
    if (::fstatat(impl.folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return refuse(path.string() + " exists and is not a socket");
        if (::unlinkat(impl.folderFd, name.c_str(), 0) != 0)
            return refuse("cannot remove the stale socket " + path.string());
        NV_LOG_INFO("Removed a stale socket {}", path.string());
    }

    boost::system::error_code ec;
    impl.acceptor.open(asio::local::stream_protocol(), ec);
    // Bound through the descriptor of the folder checked above, so that a
    // folder swapped meanwhile cannot take the socket elsewhere.
    const std::string boundPath = "/proc/self/fd/" + std::to_string(impl.folderFd) + "/" + name;
    if (!ec) impl.acceptor.bind(asio::local::stream_protocol::endpoint(boundPath), ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        impl.acceptor.close(ec);
        return refuse("cannot listen on " + path.string() + ": " + ec.message());
    }
    ::fchmodat(impl.folderFd, name.c_str(), 0600, 0);
    impl.path = path;
    impl.listening = true;
    // The guard goes in before the first accept so that run() cannot return while the loop is
    // still idle.
    impl.work.emplace(impl.shared->context.get_executor());
    impl.accept();
    // An exception thrown by a handler is logged and the loop resumes. The thread ends only when
    // run() returns, after stop() has released the guard and all handlers have completed.
    impl.ioThread = std::thread([shared = impl.shared] {
        prepareThreadForCrashReports();
        for (;;) {
            try {
                shared->context.run();
                return;
            } catch (const std::exception& e) {
                NV_LOG_ERROR("The socket loop failed: {}", e.what());
            }
        }
    });
    NV_LOG_INFO("Listening on {}", path.string());
    return StartResult::Listening;
}

void ExtensionService::stop() {
    Impl& impl = *impl_;
    if (impl.listening) {
        impl.listening = false;
        // The loop closes the acceptor and every connection, then ends once
        // their cancelled operations have completed.
        asio::post(impl.shared->context, [&impl] {
            boost::system::error_code ignored;
            impl.acceptor.close(ignored);
            auto connections = impl.shared->connections;
            for (const auto& connection : connections)
                connection->close();
            impl.work.reset();
        });
        if (impl.ioThread.joinable()) impl.ioThread.join();
        ::unlinkat(impl.folderFd, impl.path.filename().c_str(), 0);
        NV_LOG_INFO("Stopped listening on {}", impl.path.string());
    }
    // Closing the lock descriptor releases the flock. This also runs when not listening, and
    // setting the descriptors to -1 makes repeated calls harmless.
    if (impl.lockFd >= 0) ::close(impl.lockFd);
    if (impl.folderFd >= 0) ::close(impl.folderFd);
    impl.lockFd = impl.folderFd = -1;
}

}  // namespace nuv::finderext
