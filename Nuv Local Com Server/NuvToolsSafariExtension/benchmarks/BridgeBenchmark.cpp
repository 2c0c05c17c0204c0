// A status request through the native host (frame in, HTTP to 127.0.0.1:17223,
// frame out) beside the same request made directly with libcurl. The two take
// turns in 9 rounds of 200 requests (2 of 5 with --nuv_smoke); each figure
// prints the median over the rounds of each round's median (and 99th
// percentile) with the smallest and largest round, the ratio host / direct,
// and what the host adds. The server is a stand-in that answers at once.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Nuv Local Com Server/NuvToolsSafariExtension/tests/HostProcess.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/testing/BenchmarkRounds.h"
#include "platform/testing/LoopbackHttpServer.h"

namespace {

using nuv::bench::Clock;
bool smoke = false;

double microsecondsSince(Clock::time_point start) { return nuv::bench::millisecondsSince(start) * 1000; }

bool compare() {
    nuv::testing::LoopbackHttpServer server(
        [](const nuv::testing::LoopbackHttpServer::Request&) {
            nuv::testing::LoopbackHttpServer::Reply reply;
            reply.body = R"({"status":"running"})";
            return reply;
        },
        std::chrono::seconds(600), 17223);
    // The host logs every request on its standard error: into a file, not among the figures.
    const std::string log = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/bridge-host.log";
    const int savedError = ::dup(STDERR_FILENO);
    const int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFile >= 0) ::dup2(logFile, STDERR_FILENO);
    nuv::testing::HostProcess host(NUV_HOST_EXECUTABLE);
    if (logFile >= 0) ::close(logFile);
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    nuv::CurlHttpClient curl;
    const std::string frame = nuv::encodeNativeFrame(
        R"({"id":1,"command":"message","name":"webAppRequest","location":"https://app.nuv.example",)"
        R"("userInfo":{"req_id":1,"operation":"status","properties":{"application":"NuvEdit"}}})");
    nuv::HttpRequest direct;
    direct.url = "http://127.0.0.1:17223/status?application=NuvEdit";
    direct.headers.set("Origin", "https://app.nuv.example");

    // The host's start (logging, its first connection) is not what is measured.
    host.write(frame);
    if (!host.readFrame()) {
        std::fputs("the host did not answer\n", stderr);
        return false;
    }

    const int rounds = smoke ? 2 : 9, requests = smoke ? 5 : 200;
    std::vector<double> hostTail, directTail;
    auto turn = [](const std::vector<double>& times, std::vector<double>& tail) -> std::optional<double> {
        if (times.empty()) return std::nullopt;
        tail.push_back(nuv::bench::percentile(times, 0.99));
        return nuv::bench::median(times);
    };
    const nuv::bench::Pair medians = nuv::bench::alternate(
        rounds,
        [&] {
            std::vector<double> times;
            for (int i = 0; i < requests; ++i) {
                const auto start = Clock::now();
                host.write(frame);
                const auto answer = host.readFrame();
                // An answer without the server's (an empty one) means the request failed.
                if (!answer || answer->find("running") == std::string::npos) {
                    std::fputs("the host did not answer with the status\n", stderr);
                    return std::optional<double>();
                }
                times.push_back(microsecondsSince(start));
            }
            return turn(times, hostTail);
        },
        [&] {
            std::vector<double> times;
            for (int i = 0; i < requests; ++i) {
                const auto start = Clock::now();
                nuv::HttpResponse response;
                curl.perform(direct, response);
                if (response.status != 200) {
                    std::fputs("the direct request was not answered\n", stderr);
                    return std::optional<double>();
                }
                times.push_back(microsecondsSince(start));
            }
            return turn(times, directTail);
        });
    host.closeInput();
    host.wait();

    std::vector<double> added;
    for (std::size_t i = 0; i < medians.ours.size() && i < medians.peer.size(); ++i)
        added.push_back(medians.ours[i] - medians.peer[i]);
    nuv::bench::printHeader();
    nuv::bench::printPair("status median,", "through the host", "direct libcurl", medians, "us",
                          "(below 1: ours faster)");
    nuv::bench::print("status median, added by the host", added, "us");
    nuv::bench::print("status 99th percentile, through the host", hostTail, "us");
    nuv::bench::print("status 99th percentile, direct libcurl", directTail, "us");
    return !medians.failed;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    const bool ok = compare();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
