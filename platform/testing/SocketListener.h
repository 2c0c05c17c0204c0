#pragma once

// A listener for tests on a Unix path, an abstract name ("@name") or a
// loopback TCP port that takes every connection and does `serve` with it
// (by default nothing: a peer that takes connections and never answers,
// such as a wedged bus daemon), keeping each open until it goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv::testing {

class Listener {
public:
    Listener(int family, const std::string& name, std::function<void(int)> serve = [](int) {})
        : serve_(std::move(serve)) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_UNIX) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const bool abstract = name.front() == '@';
            std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data() + (abstract ? 1 : 0),
                        name.size() - (abstract ? 1 : 0));
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            socklen_t length = sizeof address;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        }
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 20) != 1) continue;
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                taken_.push_back(connection);
                ++connections_;
                serve_(connection);
            }
        });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        for (int connection : taken_) ::close(connection);
        ::close(fd_);
    }
    int port() const { return port_; }
    // How many connections it took so far.
    std::size_t connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::function<void(int)> serve_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    std::vector<int> taken_;
    std::thread thread_;
};

}  // namespace nuv::testing
