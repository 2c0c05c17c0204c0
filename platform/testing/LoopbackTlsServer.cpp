/*
 * Runs a TLS test server on loopback with a freshly made P-256 key and a self-signed certificate
 * naming the given hosts. The constructor builds the certificate and SSL context, binds through
 * listenOnLoopback() and starts an acceptor thread that polls every 50 ms until stop() or the
 * lifetime ends. Each connection gets a handshake, one request head and one answer, then closes;
 * atomic counters record accepted connections, completed handshakes and full answers. With a pages
 * callback, connections run on worker threads and get the page for the requested target; without
 * it, the acceptor serves them one at a time with a fixed "ok".
 */
#include "platform/testing/LoopbackTlsServer.h"

#include "platform/testing/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace nuv::testing {
namespace {

// Deleters so that unique_ptr releases each OpenSSL object with its matching free call, also when
// fail() throws.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The buffer is sized for IPv6, so it also holds an IPv4 result; the answer picks an "IP:" or a
// "DNS:" alternative name.
bool isIpAddress(const std::string& name) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Clears this thread's OpenSSL error queue so the failure's entries do not show up in later
// OpenSSL calls.
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw std::runtime_error(std::string("LoopbackTlsServer: ") + what);
}

// A certificate for `names`, signed by its own key and valid from an hour ago
// for a day.
std::unique_ptr<X509, CertificateDeleter> selfSigned(EVP_PKEY* key,
                                                      const std::vector<std::string>& names) {
    std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
    if (!certificate) fail("X509_new");
    X509* x = certificate.get();
    std::string alternativeNames;
    for (const auto& name : names) {
        if (!alternativeNames.empty()) alternativeNames += ',';
        alternativeNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    X509_NAME* subject = X509_get_subject_name(x);
    // The common name comes from the first name, so `names` must not be empty; the constructor
    // checks that.
    const auto* commonName = reinterpret_cast<const unsigned char*>(names.front().c_str());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Version 3 is needed for the alternative-name extension, and an issuer name equal to the
    // subject makes the certificate self-issued.
    if (X509_set_version(x, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x), -60 * 60) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), 24 * 60 * 60) || X509_set_pubkey(x, key) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, commonName, -1, -1, 0) != 1 ||
        X509_set_issuer_name(x, subject) != 1) {
        fail("cannot fill the certificate");
    }
    std::unique_ptr<X509_EXTENSION, ExtensionDeleter> extension(
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alternativeNames.c_str()));
    if (!extension || X509_add_ext(x, extension.get(), -1) != 1) {
        fail("cannot add the alternative names");
    }
    if (X509_sign(x, key, EVP_sha256()) <= 0) fail("cannot sign the certificate");
    return certificate;
}

}  // namespace

// Keeps the OpenSSL context out of the header; SSL_CTX_free releases it when the server goes.
struct LoopbackTlsServer::Context {
    std::unique_ptr<SSL_CTX, ContextDeleter> ssl;
};

LoopbackTlsServer::LoopbackTlsServer(std::vector<std::string> names, std::chrono::seconds lifetime)
    : context_(std::make_unique<Context>()),
      deadline_(std::chrono::steady_clock::now() + lifetime) {
    if (names.empty()) throw std::invalid_argument("LoopbackTlsServer needs a name");
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("cannot make a key");
    auto certificate = selfSigned(key.get(), names);
    context_->ssl.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ssl = context_->ssl.get();
    // SSL_CTX_check_private_key() confirms that the key matches the certificate before any
    // connection is taken.
    if (!ssl || SSL_CTX_use_certificate(ssl, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ssl, key.get()) != 1 || SSL_CTX_check_private_key(ssl) != 1) {
        fail("cannot set up the TLS context");
    }

    // The acceptor starts only after the context and the listening socket exist, since
    // acceptLoop() and serve() use both.
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackTlsServer::LoopbackTlsServer(std::vector<std::string> names, std::chrono::seconds lifetime, Pages pages)
    : LoopbackTlsServer(std::move(names), lifetime) {
    // The acceptor is running already; it reads the handler only once a
    // connection arrives, under the workers' lock.
    std::lock_guard lock(workersMutex_);
    pages_ = std::move(pages);
}

LoopbackTlsServer::~LoopbackTlsServer() { stop(); }

std::string LoopbackTlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackTlsServer::stop() {
    // The flag is set before joining, so the acceptor leaves its loop within one 50 ms poll.
    stopping_.store(true);
    // Joining the acceptor first means no worker can be added once the list has been swapped out.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void LoopbackTlsServer::acceptLoop() {
    // A peer that hangs up mid-write must not take the test process down.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked on the acceptor thread; the worker threads it starts inherit this mask, so an SSL
    // write to a closed peer fails with an error instead of raising SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted as soon as accepted, before any handshake.
        connections_.fetch_add(1);
        // The lock is held while a worker is added or, without pages, for the whole inline serve,
        // so those connections are served one at a time.
        std::lock_guard lock(workersMutex_);
        if (pages_) {
            workers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
            continue;
        }
        serve(fd);
        ::close(fd);
    }
    // Marks the server stopped when the deadline ended the loop.
    stopping_.store(true);
}

void LoopbackTlsServer::serve(int fd) {
    // A silent peer ends the connection instead of holding the server.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // A failed handshake counts in connections_ but not in handshakes_.
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context_->ssl.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    handshakes_.fetch_add(1);

    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, or 64 KiB; any request body is not read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) {
            ERR_clear_error();
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (pages_) {
        // "GET <target> HTTP/1.1"
        const std::size_t start = head.find(' ') + 1;
        const std::string target = head.substr(start, head.find(' ', start) - start);
        // A page gives 200 with that HTML; nullopt gives 404 with an empty body.
        const std::optional<std::string> page = pages_(target);
        answer = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                 "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                 std::to_string(page ? page->size() : 0) + "\r\nConnection: close\r\n\r\n" + page.value_or("");
    }
    // answered_ counts only when the whole answer went out in one write; SSL_shutdown() then sends
    // the TLS close notice.
    if (SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) ==
        static_cast<int>(answer.size())) {
        answered_.fetch_add(1);
        SSL_shutdown(ssl.get());
    }
    // Clears whatever errors this connection left on the thread's OpenSSL queue.
    ERR_clear_error();
}

}  // namespace nuv::testing
