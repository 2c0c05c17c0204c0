// 20,000 mixed requests from several connections at once against the running
// program: every well-formed request is answered correctly throughout, the
// program never crashes, and its memory stays flat.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"

namespace nuv::servertest {
namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

constexpr int kThreads = 8;
constexpr int kRequests = 20000;
constexpr int kWarmUp = 2000;

struct Tally {
    std::atomic<int> wrong{0};
    std::mutex mutex;
    std::vector<std::string> examples;

    void fail(const std::string& what) {
        ++wrong;
        std::lock_guard lock(mutex);
        if (examples.size() < 10) examples.push_back(what);
    }
};

// One request of kind `n % 6`, checked.
void mixedRequest(int n, Tally& tally) {
    auto expect = [&](const std::optional<Response>& response, int status, const std::string& body, const char* kind) {
        if (!response || response->status != status || (!body.empty() && response->body != body))
            tally.fail(std::string(kind) + " #" + std::to_string(n) + " got " +
                       (response ? std::to_string(response->status) + " " + response->body.substr(0, 80) : "nothing"));
    };
    switch (n % 6) {
    case 0:
        expect(exchange("GARBAGE\r\n\r\n"), 400, "", "malformed request line");
        break;
    case 1:
        expect(exchange("GET /status HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n"), 400, "",
               "huge header");
        break;
    case 2: {
        RawClient client;
        client.send("POST /application_request?application=NuvEdit HTTP/1.1\r\nOrigin: https://app.nu");
        break;  // and goes away mid-header
    }
    case 3:
        expect(exchange("POST /application_request?application=NuvEdit HTTP/1.1\r\nOrigin: https://app.nuv.example\r\n"
                        "Content-Length: 100000\r\n\r\n"),
               405, "", "body over the limit");
        break;
    case 4: {
        const std::string body = "\"relay " + std::to_string(n) + "\"";
        expect(exchange(request("POST", "/application_request?application=NuvEdit&timeout=10", body)), 200, body,
               "relay");
        break;
    }
    default: {
        RawClient client;
        for (int i = 0; i < 3; ++i) {
            client.send(request("GET", "/status"));
            expect(client.read(), 200, "", "status on a kept connection");
        }
    }
    }
}

TEST(SoakTest, TwentyThousandMixedRequests) {
    setenv("NUV_TEST_APP_LIFETIME_MS", "600000", 1);
    // A small quarantine, so that the sanitizer's own holding of freed memory
    // does not hide whether the program's memory stays flat.
    const std::string asan = env("ASAN_OPTIONS").string();
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    NuvEdit.install();
    NuvEdit.setMode("echo");
    ServerProcess server;
    ASSERT_TRUE(server.listening()) << server.child().errorOutput();
    // The first relay starts the stand-in.
    auto first = exchange(request("POST", "/application_request?application=NuvEdit&timeout=10", "\"start\""));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->body, "\"start\"");

    Tally tally;
    std::atomic<int> next{0};
    long warmResident = 0;
    std::mutex warmMutex;
    auto worker = [&] {
        for (int n; (n = next.fetch_add(1)) < kRequests;) {
            mixedRequest(n, tally);
            if (n == kWarmUp) {
                std::lock_guard lock(warmMutex);
                warmResident = server.residentKiB();
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(tally.wrong.load(), 0) << ::testing::PrintToString(tally.examples);
    EXPECT_FALSE(server.child().waitExit(0ms)) << "the program ended";
    auto last = exchange(request("GET", "/status"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    const long finalResident = server.residentKiB();
    RecordProperty("resident_kib_after_warm_up", std::to_string(warmResident));
    RecordProperty("resident_kib_at_end", std::to_string(finalResident));
    std::printf("resident memory: %ld KiB after %d requests, %ld KiB after %d\n", warmResident, kWarmUp,
                finalResident, kRequests);
    // Flat: 18,000 more requests may not add more than a fixed margin (a leak
    // of 2 KiB a request would add 36 MiB).
    EXPECT_LT(finalResident - warmResident, 24 * 1024);
    endStandIns();
}

}  // namespace
}  // namespace nuv::servertest
