#include "platform/testing/LoopbackTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/testing/TestCertificateAuthority.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw std::runtime_error(std::string("LoopbackTlsServer: ") + what);
}

int connectToLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

struct LoopbackTlsServer::Context {
    std::unique_ptr<SSL_CTX, ContextDeleter> ssl;
};

LoopbackTlsServer::LoopbackTlsServer(std::vector<std::string> names, std::chrono::seconds lifetime) {
    const TestCertificateAuthority ownAuthority("Nuv Loopback Untrusted CA");
    start(
        [](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply reply;
            reply.body = "ok";
            return reply;
        },
        ownAuthority, names, lifetime);
}

LoopbackTlsServer::LoopbackTlsServer(LoopbackHttpServer::Handler handler, const TestCertificateAuthority& authority,
                                     std::vector<std::string> names, std::chrono::seconds lifetime) {
    start(std::move(handler), authority, names, lifetime);
}

void LoopbackTlsServer::start(LoopbackHttpServer::Handler handler, const TestCertificateAuthority& authority,
                              const std::vector<std::string>& names, std::chrono::seconds lifetime) {
    if (names.empty()) throw std::invalid_argument("LoopbackTlsServer needs a name");
    deadline_ = std::chrono::steady_clock::now() + lifetime;
    const TestIdentity identity = authority.issueServer(names);
    context_ = std::make_unique<Context>();
    context_->ssl.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ssl = context_->ssl.get();
    if (!ssl || SSL_CTX_use_certificate(ssl, identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ssl, identity.key.get()) != 1 || SSL_CTX_check_private_key(ssl) != 1) {
        fail("cannot set up the TLS context");
    }
    http_ = std::make_unique<LoopbackHttpServer>(std::move(handler), lifetime);
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackTlsServer::~LoopbackTlsServer() { stop(); }

std::string LoopbackTlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackTlsServer::stop() {
    stopping_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (http_) http_->stop();
}

void LoopbackTlsServer::acceptLoop() {
    // A peer that hangs up mid-write must not take the test process down.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        std::lock_guard lock(workersMutex_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
    stopping_.store(true);
}

// Relays one connection: TLS from the client, plain bytes to the HTTP server
// behind, its answer back under TLS.
void LoopbackTlsServer::serve(int fd) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A silent peer ends the connection instead of holding the server.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context_->ssl.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    handshakes_.fetch_add(1);
    const int plain = connectToLoopback(http_->port());
    if (plain < 0) return;

    bool clientOpen = true;
    bool answered = false;
    char buffer[16384];
    while (!stopping_.load()) {
        pollfd p[2] = {{fd, static_cast<short>(clientOpen ? POLLIN : 0), 0}, {plain, POLLIN, 0}};
        if (!(clientOpen && SSL_pending(ssl.get()) > 0) && ::poll(p, 2, 50) <= 0) continue;
        if (clientOpen && (SSL_pending(ssl.get()) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got > 0) {
                if (!sendAll(plain, buffer, static_cast<std::size_t>(got))) break;
            } else {
                clientOpen = false;
                ::shutdown(plain, SHUT_WR);
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(plain, buffer, sizeof buffer, 0);
            if (got <= 0) {
                SSL_shutdown(ssl.get());
                break;
            }
            answered = true;
            if (SSL_write(ssl.get(), buffer, static_cast<int>(got)) != got) break;
        }
    }
    if (answered) answered_.fetch_add(1);
    ::close(plain);
    ERR_clear_error();
}

}  // namespace nuv::testing
