#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Nuv Local Com Server/NUVHTTPConnection.h"

namespace nuv {

struct Error;

// The loopback HTTP server on Beast over Asio. It accepts on a thread of its
// own, where a connection of another user of the machine is closed unread,
// and reads, parses and answers every connection on one serial
// connection thread. Each request's header is read first and checked before
// any of its body; answers that wait for a desktop application go out as
// chunked answers later, without holding the connection thread.
class HTTPServer {
public:
    using ConnectionFactory =
        std::function<std::unique_ptr<NUVHTTPConnection>(std::string identifier,
                                                          NUVHTTPAsyncDataResponse::DataAvailable dataAvailable)>;

    // Limits of one connection.
    struct Limits {
        std::uint32_t headerLimit = 16 * 1024;        // request line and headers
        std::chrono::seconds readTimeout{30};         // a request that does not arrive in time ends the connection
        std::chrono::seconds writeTimeout{30};        // so does a client that stops reading
        std::size_t maximumConnections = 512;         // beyond this, new sockets are answered 503
    };

    explicit HTTPServer(ConnectionFactory factory = {});
    HTTPServer(ConnectionFactory factory, Limits limits);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Listens on 127.0.0.1 and ::1 at `port` (::1 only where the machine has
    // it). False, with an error, when either address cannot be had; the
    // error's code is EADDRINUSE when the port is taken.
    bool start(std::uint16_t port, Error* error = nullptr);
    // Stops accepting and closes every open connection; waits until done.
    void stop();
    bool isRunning() const;
    std::uint16_t listeningPort() const;
    // Open connections (tests and the soak check).
    std::size_t connectionCount() const;

private:
    friend class HTTPSession;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
