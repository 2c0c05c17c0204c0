#pragma once

// The native host as a browser runs it: a child process whose standard input
// and output are pipes. For tests and benchmarks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Nuv Local Com Server/NuvToolsSafariExtension/NativeMessaging.h"
#include "platform/FileIO.h"

namespace nuv::testing {

class HostProcess {
public:
    // `environment`: variables set (or, with an empty value, removed) in the child.
    explicit HostProcess(const std::string& executable, const std::map<std::string, std::string>& environment = {}) {
        // The child's environment is made before the fork: between fork and
        // exec only async-signal-safe calls are allowed.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!environment.contains(text.substr(0, text.find('=')))) variables.push_back(text);
        }
        for (const auto& [name, value] : environment)
            if (!value.empty()) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const char* argv[] = {executable.c_str(), "chrome-extension://test/", nullptr};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
    }
    ~HostProcess() {
        closeInput();
        if (fromHost_ >= 0) ::close(fromHost_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void write(std::string_view bytes) {
        if (writeAll(toHost_, bytes) != 0) throw std::runtime_error("write to the host");
    }
    void send(std::string_view payload) { write(encodeNativeFrame(payload)); }
    void closeInput() {
        if (toHost_ >= 0) ::close(toHost_);
        toHost_ = -1;
    }

    // The next frame's payload; nothing at the end of output or after `limit`.
    std::optional<std::string> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::uint32_t length = 0;
        if (!readExactly(reinterpret_cast<char*>(&length), sizeof length, limit)) return std::nullopt;
        std::string payload(length, '\0');
        if (!readExactly(payload.data(), length, limit)) return std::nullopt;
        return payload;
    }
    // Every remaining frame up to the end of output.
    std::vector<std::string> readAll() {
        std::vector<std::string> frames;
        while (auto frame = readFrame()) frames.push_back(*frame);
        return frames;
    }
    // The exit status; -1 when the host did not exit normally.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool readExactly(char* into, std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{fromHost_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t got = ::read(fromHost_, into, count);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            into += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

    pid_t pid_ = -1;
    int toHost_ = -1;
    int fromHost_ = -1;
    bool reaped_ = false;
};

}  // namespace nuv::testing
