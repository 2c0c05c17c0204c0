#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/LoopbackHttpServer.h"

namespace nuv::testing {

class TestCertificateAuthority;

// An HTTPS server for tests on 127.0.0.1, port chosen by the system. It ends
// TLS and hands each connection's bytes to a LoopbackHttpServer, so a handler
// answers exactly as it does there. The server stops when the object goes, or
// by itself after `lifetime`.
class LoopbackTlsServer {
public:
    // Answers every request "200 OK" with "ok", under a certificate for
    // `names` from an authority of its own that no client trusts. `names`:
    // the first is the common name; each is a subject alternative name (an IP
    // address when it reads as one, a DNS name otherwise).
    explicit LoopbackTlsServer(std::vector<std::string> names = {"localhost", "127.0.0.1"},
                               std::chrono::seconds lifetime = std::chrono::seconds(60));
    // Serves `handler` under a certificate for `names` issued by `authority`.
    LoopbackTlsServer(LoopbackHttpServer::Handler handler, const TestCertificateAuthority& authority,
                      std::vector<std::string> names = {"localhost", "127.0.0.1"},
                      std::chrono::seconds lifetime = std::chrono::seconds(120));
    ~LoopbackTlsServer();
    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    // The plain server behind: its requests, its handler.
    LoopbackHttpServer& http() { return *http_; }

    // TCP connections taken.
    std::size_t connectionCount() const { return connections_.load(); }
    // Handshakes that went through.
    std::size_t handshakeCount() const { return handshakes_.load(); }
    // Connections whose request got an answer.
    std::size_t answeredCount() const { return answered_.load(); }

    void stop();

private:
    struct Context;

    void start(LoopbackHttpServer::Handler handler, const TestCertificateAuthority& authority,
               const std::vector<std::string>& names, std::chrono::seconds lifetime);
    void acceptLoop();
    void serve(int fd);

    std::unique_ptr<Context> context_;
    std::unique_ptr<LoopbackHttpServer> http_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::size_t> answered_{0};
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace nuv::testing
