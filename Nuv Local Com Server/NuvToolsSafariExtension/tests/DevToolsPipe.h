/*
 * HeadlessChromium starts the browser in a process group of its own with the pipe ends on
 * descriptors 3 and 4. call() writes a NUL-terminated JSON command and reads messages until the
 * one with its id arrives, queuing every other message in events_. waitForEvent() searches that
 * queue before reading more, so an event that arrives during a call is not lost. All reading goes
 * through next(), which cuts buffer_ at NUL bytes and waits with poll() until a deadline. The
 * destructor closes both ends and ends the whole group.
 */
#pragma once

// Headless Chromium driven over --remote-debugging-pipe: the browser reads
// DevTools commands from descriptor 3 and writes answers and events to
// descriptor 4, each message ending with a NUL byte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FileIO.h"

namespace nuv::testing {

class HeadlessChromium {
public:
    HeadlessChromium(const std::string& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& errorFile) {
        // Both pipes are close-on-exec, so the child gets only the ends that the spawn actions
        // place on 3 and 4. dup2 clears that flag on the new descriptor.
        int toBrowser[2], fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Far from 3 and 4, so that placing one end never overwrites another.
        for (int* end : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) {
            const int moved = ::fcntl(*end, F_DUPFD_CLOEXEC, 10);
            ::close(*end);
            *end = moved;
        }
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads from /dev/null and appends its output to errorFile. The actions run in
        // order, so descriptor 2 copies the 1 just opened.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
        posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 makes the child's pid the group id, so kill(-pid_) reaches the browser and every
        // helper it starts.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group: ended as a whole
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawnp searches PATH for the program and returns an error number rather than -1.
        // The child inherits this process's environment.
        const int failed = posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        // The child's ends are closed above whether or not the spawn worked. If the write end of
        // fromBrowser stayed open here, read() would never see end of file when the browser exits.
        toBrowser_ = toBrowser[1];
        fromBrowser_ = fromBrowser[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~HeadlessChromium() {
        if (toBrowser_ >= 0) ::close(toBrowser_);
        if (fromBrowser_ >= 0) ::close(fromBrowser_);
        // Guards the kills below: a pid_ of -1 would make -pid_ equal 1, and 0 would signal this
        // process's own group.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // Gives the browser up to 100 × 50 ms = 5 s to exit after SIGTERM, then kills whatever is
        // left of the group.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::kill(-pid_, SIGKILL);  // helpers left behind
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // Sends a command and waits for its answer's "result"; throws on an error
    // answer or when none comes within `limit`. Events read meanwhile are kept.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                        const std::string& sessionId = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // Ids rise from 1, one per command, and the answer is recognised only by its id.
        const int id = nextId_++;
        nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
        if (!sessionId.empty()) command["sessionId"] = sessionId;
        std::string bytes = command.dump();
        bytes.push_back('\0');
        if (writeAll(toBrowser_, bytes) != 0) throw std::runtime_error("the browser closed its pipe");
        // One deadline covers every read for this command, not each message.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::optional<nlohmann::json> message = next(end);
            if (!message) throw std::runtime_error("no answer to " + method);
            // Messages without this id (events, or answers to other ids) are kept in events_ for
            // waitForEvent().
            if (message->contains("id") && (*message)["id"] == id) {
                if (message->contains("error")) throw std::runtime_error(method + ": " + (*message)["error"].dump());
                // An answer without "result" gives an empty object.
                return message->value("result", nlohmann::json::object());
            }
            events_.push_back(*message);
        }
    }

    // Waits for an event named `method` (of `sessionId` when given).
    bool waitForEvent(const std::string& method, const std::string& sessionId, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto matches = [&](const nlohmann::json& event) {
            return event.value("method", "") == method && (sessionId.empty() || event.value("sessionId", "") == sessionId);
        };
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (matches(*it)) {
                // A queued match is removed, so the same event cannot satisfy a second wait.
                events_.erase(it);
                return true;
            }
        }
        while (const auto message = next(end)) {
            // A match read fresh is not queued, and others read meanwhile are kept in order.
            if (matches(*message)) return true;
            events_.push_back(*message);
        }
        return false;
    }

private:
    // Returns one message per NUL. Text that is not JSON comes back as nlohmann's discarded value
    // rather than an exception, and callers then treat it as an event.
    std::optional<nlohmann::json> next(std::chrono::steady_clock::time_point end) {
        for (;;) {
            if (const std::size_t nul = buffer_.find('\0'); nul != std::string::npos) {
                std::string text = buffer_.substr(0, nul);
                buffer_.erase(0, nul + 1);
                return nlohmann::json::parse(text, nullptr, false);
            }
            // Recomputed every pass. Truncation turns less than 1 ms left into 0, which ends the
            // wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{fromBrowser_, POLLIN, 0};
            // A poll timeout or interruption loops back, and the deadline check above ends the
            // wait.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(fromBrowser_, chunk, sizeof chunk);
            // End of file or a read error reports no message, the same as a timeout.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    // Holds bytes read but not yet cut into messages.
    std::string buffer_;
    std::vector<nlohmann::json> events_;
};

}  // namespace nuv::testing
