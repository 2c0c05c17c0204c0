#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace nuv::crashtest {

// How a helper process ended.
struct Ending {
    bool signalled = false;
    int code = -1;  // the signal when signalled, else the exit status
};

// Runs the crash helper with `arguments` and waits for it.
inline Ending runHelper(const std::vector<std::string>& arguments) {
    std::vector<std::string> args{NUV_CRASH_HELPER};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dying helper's sanitizer and shell chatter stays out of the test log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Ending ending;
    if (rc != 0) return ending;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return ending;
    if (WIFSIGNALED(status)) {
        ending.signalled = true;
        ending.code = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        ending.code = WEXITSTATUS(status);
    }
    return ending;
}

}  // namespace nuv::crashtest
