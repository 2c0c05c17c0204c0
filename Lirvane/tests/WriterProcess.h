#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace nuv::testing {

// Another program that holds a file open, as an editor between two saves
// holds its document: a child process opens the file with `flags` and idles
// until told to write `save` in place (when given) and close it. The child
// does nothing but async-signal-safe calls.
class ProgramHoldingFile {
public:
    ProgramHoldingFile(const std::filesystem::path& file, int flags) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        const std::string path = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);  // the read below ends when the parent closes its end
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
            const char opened = fd >= 0 ? 'y' : 'n';
            if (::write(ready[1], &opened, 1) != 1) ::_exit(2);
            char save[4096];
            const ssize_t n = ::read(go[0], save, sizeof save);
            if (n > 0 && fd >= 0) {
                if (::pwrite(fd, save, static_cast<size_t>(n), 0) != n || ::ftruncate(fd, n) != 0) ::_exit(3);
            }
            if (fd >= 0) ::close(fd);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char opened = 'n';
        EXPECT_EQ(::read(ready[0], &opened, 1), 1);
        EXPECT_EQ(opened, 'y') << "the program could not open " << path;
        ::close(ready[0]);
    }
    ~ProgramHoldingFile() { close(); }
    ProgramHoldingFile(const ProgramHoldingFile&) = delete;
    ProgramHoldingFile& operator=(const ProgramHoldingFile&) = delete;

    // Writes `save` over the file it holds (nothing: writes nothing), closes
    // it and ends; true when all of that went well.
    bool close(const std::string& save = {}) {
        if (pid_ <= 0) return false;
        if (!save.empty() && ::write(go_, save.data(), save.size()) != static_cast<ssize_t>(save.size())) {
            ADD_FAILURE() << "the program was not told to save";
        }
        ::close(go_);
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

}  // namespace nuv::testing
