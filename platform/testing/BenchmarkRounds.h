#pragma once

// The benchmarks' figures, measured in rounds: ours and its peer doing the
// same work take turns (ours first in even rounds, the peer first in odd
// ones), and each figure prints the median over the rounds with the smallest
// and largest round in brackets; a figure with a peer also prints the ratio
// ours / peer, round by round.
//
//   const nuv::bench::Pair upload = nuv::bench::alternate(smoke ? 2 : 7,
//       [&] { return uploadSeconds(); },          // one turn of ours
//       [&] { return curlUploadSeconds(); });     // one turn of the peer
//   nuv::bench::printHeader();
//   nuv::bench::printPair("upload 100 MiB", "ours", "curl", upload, "s");
//
// A turn returns its figure, or nothing when it failed; the rounds stop there.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::bench {

using Clock = std::chrono::steady_clock;
using Turn = std::function<std::optional<double>()>;

// The median (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);
// The nearest-rank value below which `fraction` of the values lie; 0 for none.
double percentile(std::vector<double> values, double fraction);

double millisecondsSince(Clock::time_point start);
double secondsSince(Clock::time_point start);

// Runs the parts of round `round` one after another, the order turning by one
// part each round (round r starts with part r mod n). False at the first part
// that fails; the parts after it do not run.
bool takeTurns(int round, const std::vector<std::function<bool()>>& parts);

struct Pair {
    std::vector<double> ours, peer;
    bool failed = false;
    // ours / peer, round by round.
    std::vector<double> ratios() const;
};

// `rounds` rounds in which ours and the peer take turns.
Pair alternate(int rounds, const Turn& ours, const Turn& peer);

// "figure  median unit  [smallest .. largest round]"
void printHeader();
void print(std::string_view name, const std::vector<double>& rounds, std::string_view unit,
           std::string_view note = {});
// "<figure> <ours>", "<figure> <peer>" and "<figure> <ours> / <peer>".
void printPair(std::string_view figure, std::string_view ours, std::string_view peer, const Pair& pair,
               std::string_view unit, std::string_view note = {});

// The processor time every thread of process `pid` has used so far, in
// microseconds (from the scheduler's own count, to the nanosecond); 0 when
// the process is gone. The difference of two readings is what the process
// spent on the work in between.
double processCpuMicroseconds(int pid);

// Takes --nuv_smoke (the test suite's short run) out of the arguments; true
// when it was there.
bool takeSmokeFlag(int& argc, char** argv);

// Runs a program found on PATH with these arguments (the first is its name)
// to its end, its standard output going to /dev/null (its errors show);
// true when it exits 0.
bool runQuietly(const std::vector<std::string>& arguments);

}  // namespace nuv::bench
