// Nuv Local Com Server beside a minimal Beast server on this machine that
// answers every request with a fixed body:
//   status/...   GET /status answers per second on 1, 8 and 64 keep-alive
//                connections (one benchmark thread per connection);
//   relay/...    the median and 99th-percentile time of a relayed request
//                whose desktop application (the stand-in) answers at once,
//                beside the same POST to the minimal server;
//   refused/...  the median time of an allowed GET /status while four other
//                clients send requests of a refused origin without pause;
//   memory/...   the server's resident memory before and after a 20 MB reply
//                of the desktop application (the allocator must give it back).
// --nuv_smoke runs a few iterations only.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace nuv::servertest;

bool smoke = false;

// The comparison: one thread, asynchronous sessions, a fixed answer.
class MinimalServer {
public:
    MinimalServer() : acceptor_(context_, {net::ip::address_v4::loopback(), 0}) {
        accept();
        thread_ = std::thread([this] { context_.run(); });
    }
    ~MinimalServer() {
        context_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
        void read() {
            request = {};
            http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
                response->set(http::field::content_type, "text/json");
                response->body() = R"({"installed":true,"running":true,"OS":"Mac","version":"1.0.0"})";
                response->prepare_payload();
                response->keep_alive(self->request.keep_alive());
                http::async_write(self->stream, *response, [self, response](beast::error_code ec, std::size_t) {
                    if (!ec && response->keep_alive()) self->read();
                });
            });
        }
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
    };

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Session>(std::move(socket))->read();
            accept();
        });
    }

    net::io_context context_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

void statusAnswers(benchmark::State& state, std::uint16_t port) {
    RawClient client(port);
    const std::string bytes = request("GET", "/status");
    for (auto _ : state) {
        client.send(bytes);
        auto response = client.read();
        if (!response || response->status != 200) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void relayTimes(benchmark::State& state, std::uint16_t port) {
    RawClient client(port);
    const std::string bytes = request("POST", "/application_request?application=NuvEdit&timeout=5", R"({"ping":1})");
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.send(bytes);
        auto response = client.read();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!response || response->status != 200) {
            state.SkipWithError("no answer");
            break;
        }
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void statusUnderRefusals(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 4; ++i)
        attackers.emplace_back([&] {
            RawClient client;
            const std::string bytes = request("GET", "/status", {}, "https://evil.test/" + std::string(4000, 'a'));
            while (!stop) {
                if (!client.send(bytes) || !client.read()) break;
            }
        });
    RawClient client;
    const std::string bytes = request("GET", "/status");
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.send(bytes);
        auto response = client.read();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!response || response->status != 200) {
            state.SkipWithError("no answer");
            break;
        }
    }
    stop = true;
    for (auto& attacker : attackers) attacker.join();
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
}

void memoryAfterALargeReply(benchmark::State& state, const ServerProcess* server) {
    const long before = server->residentKiB();
    NuvEdit.setMode("large 20000000");
    for (auto _ : state) {
        auto response = exchange(request("POST", "/application_request?application=NuvEdit&timeout=20", "{}"));
        if (!response || response->body.size() != 20000000) {
            state.SkipWithError("no whole answer");
            break;
        }
    }
    NuvEdit.setMode("echo");
    // The memory is given back on a thread of its own, shortly after.
    long after = server->residentKiB();
    for (int i = 0; i < 50 && after > before + 16 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = server->residentKiB();
    }
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_kib"] = static_cast<double>(after);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nuv_smoke") == 0) {
            smoke = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&count, args.data());

    setenv("NUV_TEST_APP_LIFETIME_MS", "900000", 1);
    NuvEdit.install();
    NuvEdit.setMode("echo");
    int status = 0;
    {
        ServerProcess server;
        if (!server.listening()) {
            std::fprintf(stderr, "the server did not start: %s\n", server.child().errorOutput().c_str());
            return 1;
        }
        // The first relay starts the stand-in.
        exchange(request("POST", "/application_request?application=NuvEdit&timeout=10", "{}"));
        MinimalServer minimal;
        const std::uint16_t ours = 17223, theirs = minimal.port();
        for (auto [name, port] : {std::pair{"status/NuvLocalComServer", ours}, std::pair{"status/MinimalBeast", theirs}})
            benchmark::RegisterBenchmark(name, statusAnswers, port)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
        const int relays = smoke ? 20 : 2000;
        for (auto [name, port] : {std::pair{"relay/NuvLocalComServer", ours}, std::pair{"relay/MinimalBeast", theirs}})
            benchmark::RegisterBenchmark(name, relayTimes, port)->Iterations(relays)->UseRealTime();
        benchmark::RegisterBenchmark("refused/statusWithFourRefusingClients", statusUnderRefusals)
            ->Iterations(smoke ? 20 : 500)
            ->UseRealTime();
        benchmark::RegisterBenchmark("memory/afterA20MBReply", memoryAfterALargeReply, &server)
            ->Iterations(smoke ? 1 : 3)
            ->UseRealTime();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    endStandIns();
    return status;
}
