#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace nuv::standin {

class State;
struct Reply;

// The HTTP side of the stand-in: Beast over blocking Asio sockets on
// 127.0.0.1, one accept thread and one thread per connection, persistent
// connections, "Expect: 100-continue" answered before a body is read. A
// held upload waits on its connection's thread; a paced body is written there.
class Server {
public:
    // Listens on 127.0.0.1:`port` (0: any free port). Throws when it cannot.
    explicit Server(std::uint16_t port);
    ~Server();

    void start(std::shared_ptr<State> state, std::uint64_t bodyLimit);
    std::uint16_t port() const { return port_; }
    void stop();

private:
    struct Connection {
        std::thread thread;
        bool done = false;
    };
    void acceptLoop();
    void serve(boost::asio::ip::tcp::socket& socket);
    bool write(boost::asio::ip::tcp::socket& socket, Reply& reply, bool keepAlive);
    // A file body in even pieces over the reply's pace.
    bool writePaced(boost::asio::ip::tcp::socket& socket, const Reply& reply, bool keepAlive);
    static std::string head(const Reply& reply, std::uint64_t length, bool keepAlive);
    static bool peerHasGone(boost::asio::ip::tcp::socket& socket);
    // Waits up to `duration` unless the server stops; false when it stopped.
    bool wait(std::chrono::milliseconds duration);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::shared_ptr<State> state_;
    std::uint64_t bodyLimit_ = 0;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::set<int> sockets_;
    std::list<Connection> connections_;
    std::thread acceptor_thread_;
};

}  // namespace nuv::standin
