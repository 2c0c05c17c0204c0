#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nuv::testing {

// An HTTPS server for tests on 127.0.0.1, port chosen by the system, that
// presents a self-signed certificate made when it starts (a fresh P-256 key,
// kept in memory only). Connections are served one after another: a
// connection whose handshake succeeds gets its request read and answered with
// a fixed "200 OK"; any other is dropped. The server stops when the object
// goes, or by itself after `lifetime`.
class LoopbackTlsServer {
public:
    // `names` go into the certificate: the first is its common name, and each
    // is a subject alternative name (an IP address when it reads as one, a DNS
    // name otherwise).
    explicit LoopbackTlsServer(std::vector<std::string> names = {"localhost", "127.0.0.1"},
                               std::chrono::seconds lifetime = std::chrono::seconds(60));

    // A page server: each request's target (path and query) gets the handler's
    // text as a "text/html" answer, or 404 when it gives nothing. Connections
    // are served at once, each on a thread of its own, as browsers open several.
    using Pages = std::function<std::optional<std::string>(const std::string& target)>;
    LoopbackTlsServer(std::vector<std::string> names, std::chrono::seconds lifetime, Pages pages);
    ~LoopbackTlsServer();
    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    // TCP connections taken.
    std::size_t connectionCount() const { return connections_.load(); }
    // Handshakes that went through.
    std::size_t handshakeCount() const { return handshakes_.load(); }
    // Requests read and answered.
    std::size_t answeredCount() const { return answered_.load(); }

    void stop();

private:
    struct Context;

    void acceptLoop();
    void serve(int fd);

    std::unique_ptr<Context> context_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::size_t> answered_{0};
    std::thread acceptor_;
    Pages pages_;
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;
};

}  // namespace nuv::testing
