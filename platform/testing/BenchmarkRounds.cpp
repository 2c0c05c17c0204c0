/*
 * Statistics over the rounds, turn-taking that alternates ours and the peer, aligned printing of
 * figures, and helpers that spawn a program and read a process's processor time. alternate()
 * builds on takeTurns(), and printPair() builds on print(), which in turn uses median(). Each
 * print flushes standard output, so rows show up as they are made even when the output is piped.
 */
#include "platform/testing/BenchmarkRounds.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace nuv::bench {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // With n = 4 the middle two are indices 1 and 2, averaged; with n = 5 the result is index 2.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds fraction times count up to the next whole rank, and the 0.999999 keeps an exact
    // product from moving up: 0.9 of 10 values gives 9.999999, rank 9, index 8, while 0.95 of 10
    // gives rank 10. The clamp maps a fraction of 0 to the smallest value and one above 1 to the
    // largest.
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool takeTurns(int round, const std::vector<std::function<bool()>>& parts) {
    const std::size_t n = parts.size();
    for (std::size_t i = 0; i < n; ++i)
        if (!parts[(i + static_cast<std::size_t>(round)) % n]()) return false;
    return true;
}

std::vector<double> Pair::ratios() const {
    std::vector<double> out;
    // Only as many ratios as the shorter list holds; a peer figure of 0 or less gives a ratio of 0
    // instead of dividing by it.
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) out.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0);
    return out;
}

Pair alternate(int rounds, const Turn& ours, const Turn& peer) {
    Pair pair;
    // The loop ends at the first failed round; the earlier rounds' figures stay, so both lists
    // always have the same length.
    for (int round = 0; round < rounds && !pair.failed; ++round) {
        std::optional<double> a, b;
        // Even rounds run ours first and odd rounds the peer first. A turn that returns nothing
        // stops takeTurns, so the dereferences below run only when both turns gave a value.
        pair.failed = !takeTurns(round, {[&] { return (a = ours()).has_value(); },
                                         [&] { return (b = peer()).has_value(); }});
        if (pair.failed) break;
        pair.ours.push_back(*a);
        pair.peer.push_back(*b);
    }
    return pair;
}

void printHeader() {
    std::printf("%-48s %10s %-6s %s\n", "figure", "median", "unit", "[smallest .. largest round]");
    std::fflush(stdout);
}

void print(std::string_view name, const std::vector<double>& rounds, std::string_view unit, std::string_view note) {
    if (rounds.empty()) return;
    const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
    // The %.*s forms print each string_view by its length, since a view need not end in a NUL.
    std::printf("%-48.*s %10.3f %-6.*s [%.3f .. %.3f]  %.*s\n", static_cast<int>(name.size()), name.data(),
                median(rounds), static_cast<int>(unit.size()), unit.data(), *low, *high,
                static_cast<int>(note.size()), note.data());
    std::fflush(stdout);
}

void printPair(std::string_view figure, std::string_view ours, std::string_view peer, const Pair& pair,
               std::string_view unit, std::string_view note) {
    const std::string head(figure);
    print(head + " " + std::string(ours), pair.ours, unit);
    print(head + " " + std::string(peer), pair.peer, unit);
    print(head + " " + std::string(ours) + " / " + std::string(peer), pair.ratios(), "x", note);
}

bool takeSmokeFlag(int& argc, char** argv) {
    bool found = false;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        // Index 0, the program's name, is always kept; every copy of the flag after it is dropped,
        // and the remaining arguments shift down in order.
        if (i > 0 && std::strcmp(argv[i], "--nuv_smoke") == 0) found = true;
        else argv[kept++] = argv[i];
    }
    argc = kept;
    // argv[argc] exists because the list had at least as many entries before, so the list stays
    // NUL-terminated like main's argv.
    argv[argc] = nullptr;
    return found;
}

bool runQuietly(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    std::vector<char*> argv;
    // The strings of `arguments` live until the call returns, so their buffers serve as the
    // child's argv directly.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to /dev/null; standard error stays the parent's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A wait interrupted by a signal is retried; any other wait failure counts as the program not
    // succeeding.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double processCpuMicroseconds(int pid) {
    double total = 0;
    std::error_code ec;
    // Each thread's schedstat starts with its time on the processor in nanoseconds. An unreadable
    // file adds nothing, and a vanished process leaves ec set and the loop empty, giving 0.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds) total += static_cast<double>(nanoseconds) / 1000.0;
    }
    return total;
}

}  // namespace nuv::bench
