#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TessaroFinderSyncExtension/ExtensionWire.h"

namespace nuv {
struct Error;
}

namespace nuv::finderext {

// Limits of the socket.
inline constexpr std::size_t kMaximumConnections = 64;
inline constexpr std::size_t kMaximumUnansweredRequests = 32;
inline constexpr std::size_t kMaximumWaitingOutput = 1048576;
inline constexpr std::chrono::seconds kFrameTimeLimit{10};
inline constexpr std::size_t kServicePoolThreads = 4;

// Sends the replies of one request over its connection; any thread, copies
// included. The first answer or refusal ends the request: later ones are
// dropped, progress never follows the answer, and everything is dropped once
// the connection has closed. A request whose last replier goes away
// unanswered is refused ("no answer"), so that it stops counting against the
// connection's limit.
class Replier {
public:
    class Channel;
    Replier(std::shared_ptr<Channel> channel, std::int64_t id);

    std::int64_t id() const;
    void answer(nlohmann::json result) const;
    void refuse(std::string_view reason) const;
    void progress(std::int64_t completed, std::int64_t total) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a connection serves after a successful `connect`: the collaboration
// protocol of one object.
class ProtocolSession {
public:
    virtual ~ProtocolSession() = default;
    // One checked request; runs on the service pool. Unanswered operations
    // get a replier whose answers go nowhere.
    virtual void handle(const Request& request, const Replier& replier) = 0;
    // The connection has closed; called once, on the I/O thread.
    virtual void closed() = 0;
};

// What the socket serves: the principal operations, and `connect`.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // A checked principal request (not `connect`); runs on the service pool.
    virtual void handlePrincipal(const Request& request, const Replier& replier) = 0;
    // `connect`: the session serving the endpoint, or null with the reason.
    // Runs on the I/O thread and must not wait for anything.
    virtual std::shared_ptr<ProtocolSession> connect(const std::string& endpoint, std::string* refusal) = 0;
};

// The extension's one Unix-domain stream socket. start() claims the socket's
// lock (an flock of "<socket>.lock" held while the service lives), removes a
// stale socket, binds and listens; the I/O thread then accepts connections,
// reads frames, checks requests and hands them to the handler on a small
// fixed pool. stop() (or the destructor) closes everything and removes the
// socket.
class ExtensionService {
public:
    // Where requests run: a pool of the service's own, or `executor` (a
    // small fixed pool that other work shares).
    using Executor = std::function<void(std::function<void()>)>;
    explicit ExtensionService(ServiceHandler& handler, std::size_t poolThreads = kServicePoolThreads);
    ExtensionService(ServiceHandler& handler, Executor executor);
    // Also waits for the requests running on the service's own pool.
    ~ExtensionService();
    ExtensionService(const ExtensionService&) = delete;
    ExtensionService& operator=(const ExtensionService&) = delete;

    enum class StartResult { Listening, AlreadyRunning, Refused };
    // Listens on `path`, whose folder is made with mode 0700 (its parent must
    // exist). Refused, with the reason in `error`, when the folder is not a
    // real folder of this user's or the socket cannot be bound;
    // AlreadyRunning when another process holds the lock.
    StartResult start(const std::filesystem::path& path, Error* error = nullptr);
    // Closes every connection and removes the socket; requests still
    // running finish unheard.
    void stop();

    const std::filesystem::path& path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv::finderext
