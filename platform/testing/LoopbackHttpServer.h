#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"

namespace nuv::testing {

// A listening TCP socket on 127.0.0.1 on `port`, or on a port the system picks
// when it is 0; the port is stored in `port`. Throws std::runtime_error when
// it cannot listen.
int listenOnLoopback(std::uint16_t& port);

// A small HTTP/1.1 server for tests on 127.0.0.1, on the port given or one
// chosen by the system.
// Each connection carries one request, answered by the handler, then closes.
// The server stops when the object goes, or by itself after `lifetime`.
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        HttpHeaders headers;
        std::string body;
    };
    struct Reply {
        long status = 200;
        HttpHeaders headers;
        std::string body;
        // false: no "Content-Length"; the body ends when the connection closes.
        bool announceLength = true;
        // Sends the body with chunked transfer coding, as two chunks (and the
        // last, empty one); pauseMidBody waits between the two.
        bool chunked = false;
        // Waited before the head is sent.
        std::chrono::milliseconds delay{0};
        // Waited between the first half of the body and the rest.
        std::chrono::milliseconds pauseMidBody{0};
        // Never answers; the connection stays open until the server stops.
        bool never = false;
        // When not empty: sent as it is in place of the head and body built
        // from the fields above (delay and pauseMidBody still apply).
        std::string raw;
        // The body is sent gzip-compressed with "Content-Encoding: gzip"; the
        // announced length is the compressed one.
        bool gzip = false;
        // When not 0: the body is this many bytes of `patternByte`, made
        // while they are sent (for bodies too large to hold), in place of
        // `body`. `pauseMidBody` is not applied to it.
        std::uint64_t patternLength = 0;
    };

    // Byte `index` of a pattern body: every value, in no simple order.
    static char patternByte(std::uint64_t index) {
        return static_cast<char>(index * 7919 % 251);
    }
    // The first `length` bytes of the pattern.
    static std::string pattern(std::uint64_t length);
    // `bytes` compressed as a gzip stream.
    static std::string gzipped(std::string_view bytes);
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttpServer(Handler handler,
                                std::chrono::seconds lifetime = std::chrono::seconds(120),
                                std::uint16_t port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    void setHandler(Handler handler);
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    bool sleepUnlessStopped(std::chrono::milliseconds duration);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Handler handler_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace nuv::testing
