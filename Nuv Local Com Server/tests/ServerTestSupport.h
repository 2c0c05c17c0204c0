#pragma once

// The server's end-to-end tests: a client on a raw socket, the running
// program as a child process, and stand-in desktop applications installed
// where the server looks for them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/testing/LoopbackListeners.h"
#include "platform/testing/ProcessStatus.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv::servertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path ServerExecutable = NUV_SERVER_EXECUTABLE;
inline const fs::path StandInExecutable = NUV_STANDIN_EXECUTABLE;
inline constexpr const char* AllowedOrigin = "https://app.nuv.example";

inline fs::path env(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Checked reading of an answer: text that is not JSON parses to a discarded
// value, and a key that is missing (or a value that is no object) reads as
// null, so a wrong answer is one failed expectation instead of an abort.
inline nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }
inline nlohmann::json member(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
}

// One HTTP answer as read off the wire.
struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;
    std::vector<std::size_t> chunks;  // sizes of the data chunks, in order

    std::optional<std::string> header(std::string name) const {
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
            return s;
        };
        for (const auto& [key, value] : headers)
            if (lower(key) == lower(name)) return value;
        return std::nullopt;
    }
};

// The loopback address of one family at `port`.
struct LoopbackAddress {
    LoopbackAddress(std::uint16_t port, bool v6) {
        if (v6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(port);
            address->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_port = htons(port);
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// A client on a raw socket: sends bytes as given, reads answers byte by byte.
class RawClient {
public:
    explicit RawClient(std::uint16_t port = 17223, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const LoopbackAddress address(port, v6);
        connected_ = ::connect(fd_, address.get(), address.length) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer; nothing when none arrives whole within `limit`.
    std::optional<Response> read(std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return std::nullopt;
        Response response;
        std::string head = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.size() < 12) return std::nullopt;
        response.status = std::atoi(statusLine.c_str() + 9);
        while (lineEnd != std::string::npos) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                response.headers.emplace_back(line.substr(0, colon), value);
            }
            lineEnd = next;
        }
        if (auto te = response.header("Transfer-Encoding"); te && *te == "chunked") {
            response.chunked = true;
            while (true) {
                std::size_t sizeEnd;
                while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos)
                    if (!fill(end)) return std::nullopt;
                const std::size_t size = std::stoul(buffer_.substr(0, sizeEnd), nullptr, 16);
                while (buffer_.size() < sizeEnd + 2 + size + 2)
                    if (!fill(end)) return std::nullopt;
                if (size == 0) {
                    buffer_.erase(0, sizeEnd + 4);
                    break;
                }
                response.body += buffer_.substr(sizeEnd + 2, size);
                response.chunks.push_back(size);
                buffer_.erase(0, sizeEnd + 2 + size + 2);
            }
        } else if (auto length = response.header("Content-Length")) {
            const std::size_t size = std::stoul(*length);
            while (buffer_.size() < size)
                if (!fill(end)) return std::nullopt;
            response.body = buffer_.substr(0, size);
            buffer_.erase(0, size);
        } else {
            while (fill(end)) {
            }
            response.body = std::move(buffer_);
            buffer_.clear();
        }
        return response;
    }

    // The bytes of one read from the socket (with whatever was buffered
    // before), or nothing when none arrive within `limit`.
    std::optional<std::string> readOnce(std::chrono::milliseconds limit = 15s) {
        if (!fill(std::chrono::steady_clock::now() + limit)) return std::nullopt;
        return std::exchange(buffer_, std::string());
    }

    // True when the server closes the connection within `limit`.
    bool closedByPeer(std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!fill(end) && eof_) return true;
        }
        return eof_;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end of the stream.
    void reset() {
        if (fd_ < 0) return;
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

private:
    // Reads more; false at the end of the stream, on an error or when `end` passes.
    bool fill(std::chrono::steady_clock::time_point end) {
        if (eof_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

// A whole request in one go, with "Origin: <origin>" unless `origin` is empty.
inline std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                           const std::string& origin = AllowedOrigin, const std::string& extraHeaders = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!origin.empty()) text += "Origin: " + origin + "\r\n";
    if (method == "POST" || !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + extraHeaders + "\r\n" + body;
}

inline std::optional<Response> exchange(const std::string& bytes, std::uint16_t port = 17223) {
    RawClient client(port);
    if (!client.connected() || !client.send(bytes)) return std::nullopt;
    return client.read();
}

inline bool canConnect(std::uint16_t port, bool v6 = false) {
    RawClient client(port, v6);
    return client.connected();
}

// Where the server looks for the desktop applications, and the files of the
// stand-ins there.
struct StandIn {
    std::string name;        // "Nuv Edit"
    std::string identifier;  // "com.Nuv.Nuv-Edit"

    fs::path bundle() const {
        if (name == "Nuv Sync") return env("NUV_SYSTEM_ROOT") / "Applications" / (name + ".app");
        return env("XDG_DATA_HOME") / "Nuv" / "Nuv Edit" / (name + ".app");
    }
    void install(const std::string& version = "1.2(3)") const {
        const fs::path macos = bundle() / "Contents" / "MacOS";
        fs::create_directories(macos);
        fs::copy_file(StandInExecutable, macos / name, fs::copy_options::overwrite_existing);
        writeInfo(version);
    }
    // The bundle's Info.plist alone (the program may be running).
    void writeInfo(const std::string& version) const {
        writeText(bundle() / "Contents" / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                  "<key>CFBundleName</key><string>" + name + "</string>"
                  "<key>CFBundleExecutable</key><string>" + name + "</string>"
                  "<key>CFBundleVersion</key><string>" + version + "</string>"
                  "</dict></plist>\n");
    }
    static fs::path folder() { return env("XDG_RUNTIME_DIR") / "standin"; }
    void setMode(const std::string& mode) const { writeText(folder() / (name + ".mode"), mode + "\n"); }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(folder() / (name + ".requests"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    void clearRequests() const {
        std::error_code ec;
        fs::remove(folder() / (name + ".requests"), ec);
    }
};

inline const StandIn NuvEdit{"Nuv Edit", "com.Nuv.Nuv-Edit"};
inline const StandIn DeviceTrust{"Nuv Device Trust", "com.nuv.Nuv-Device-Trust"};
inline const StandIn NuvSync{"Nuv Sync", "com.nuv.NuvSync"};

// Ends the stand-ins the server started: they are not the test's children,
// so they are found by their bundles, which lie in this test's own folders.
inline void endStandIns() {
    ProcRunningApplications apps;
    for (const RunningApplication& app : apps.runningApplications())
        for (const StandIn* standIn : {&NuvEdit, &DeviceTrust, &NuvSync})
            if (app.bundlePath == standIn->bundle()) apps.terminate(app);
    bustest::waitUntil([&] {
        for (const RunningApplication& app : apps.runningApplications())
            for (const StandIn* standIn : {&NuvEdit, &DeviceTrust, &NuvSync})
                if (app.bundlePath == standIn->bundle()) return false;
        return true;
    }, 5s);
}

inline fs::path serverLog() {
    return env("XDG_STATE_HOME") / "Logs" / "Nuv" / "Nuv Local Com Server" / "Nuv Local Com Server.log";
}

// The program as a child process; waits until it answers on `port` and owns
// its bus name.
class ServerProcess {
public:
    explicit ServerProcess(std::uint16_t port = 17223, bool waitUntilListening = true,
                           std::chrono::milliseconds patience = 30s)
        : child_(ServerExecutable, {}, env("HOME") / "server-stderr.txt") {
        if (!waitUntilListening) return;
        // The port must be served by this child: a server left over from an
        // earlier run, or the user's own, must not pass for it (and is not
        // connected to: one that never accepts would hold the connection).
        listening_ = bustest::waitUntil(
            [&] { return nuv::testing::listeningPorts(child_.pid()).count(port) > 0 && canConnect(port); }, patience);
    }
    bool listening() const { return listening_; }
    bustest::Child& child() { return child_; }
    int pid() const { return child_.pid(); }

    // Resident memory of the program, in KiB.
    long residentKiB() const { return nuv::testing::processStatusKiB(child_.pid(), "VmRSS"); }

private:
    bustest::Child child_;
    bool listening_ = false;
};

}  // namespace nuv::servertest
