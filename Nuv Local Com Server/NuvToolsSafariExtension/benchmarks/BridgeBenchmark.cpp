// A status request through the native host (frame in, HTTP to 127.0.0.1:17223,
// frame out) beside the same request made directly with libcurl, in one run:
// the median and 99th-percentile time of each, and what the host adds at the
// median. The server is a stand-in that answers at once.
// --nuv_smoke runs a few iterations only.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Nuv Local Com Server/NuvToolsSafariExtension/tests/HostProcess.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;
bool smoke = false;

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()))];
}

void StatusThroughHostAndDirect(benchmark::State& state) {
    nuv::testing::LoopbackHttpServer server(
        [](const nuv::testing::LoopbackHttpServer::Request&) {
            nuv::testing::LoopbackHttpServer::Reply reply;
            reply.body = R"({"status":"running"})";
            return reply;
        },
        std::chrono::seconds(600), 17223);
    nuv::testing::HostProcess host(NUV_HOST_EXECUTABLE);
    nuv::CurlHttpClient curl;
    const std::string frame = nuv::encodeNativeFrame(
        R"({"id":1,"command":"message","name":"webAppRequest","location":"https://app.nuv.example",)"
        R"("userInfo":{"req_id":1,"operation":"status","properties":{"application":"NuvEdit"}}})");
    nuv::HttpRequest direct;
    direct.url = "http://127.0.0.1:17223/status?application=NuvEdit";
    direct.headers.set("Origin", "https://app.nuv.example");

    // The host's start (logging, its first connection) is not what is measured.
    host.write(frame);
    if (!host.readFrame()) state.SkipWithError("the host did not answer");

    std::vector<double> throughHost, directly;
    for (auto _ : state) {
        auto start = Clock::now();
        host.write(frame);
        const auto answer = host.readFrame();
        throughHost.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!answer) {
            state.SkipWithError("the host did not answer");
            break;
        }
        start = Clock::now();
        nuv::HttpResponse response;
        curl.perform(direct, response);
        directly.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(response.status);
    }
    state.counters["host_median_us"] = percentile(throughHost, 0.5);
    state.counters["host_p99_us"] = percentile(throughHost, 0.99);
    state.counters["direct_median_us"] = percentile(directly, 0.5);
    state.counters["direct_p99_us"] = percentile(directly, 0.99);
    state.counters["added_median_us"] = percentile(throughHost, 0.5) - percentile(directly, 0.5);
    host.closeInput();
    host.wait();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) smoke = true;
        else args.push_back(argv[i]);
    }
    auto* benchmark = benchmark::RegisterBenchmark("bridge/status_through_host_vs_direct", StatusThroughHostAndDirect);
    benchmark->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark->Iterations(smoke ? 5 : 2000);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
