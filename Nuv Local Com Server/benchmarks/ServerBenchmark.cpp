// Nuv Local Com Server beside its peers, measured in rounds in which ours and
// the peer take turns (the order changes every round); each figure prints the
// median over the rounds with the smallest and largest round in brackets:
//   status/<n>    GET /status answers per second on n = 1, 8 and 64
//                 keep-alive connections (one client thread each), as a ratio
//                 of a minimal Beast server answering the same bytes;
//   relay         the median time of a relayed request whose desktop
//                 application (the stand-in, which here keeps no record of
//                 the requests it gets) answers at once, as a ratio of
//                 the sum of a /status round trip and a bare session-bus
//                 method round trip (Ping of the bus itself); beside it, for
//                 comparison, the stand-in's own round trip: a request
//                 notification sent to it straight from this process and its
//                 reply, without the server (the part of a relay that is the
//                 bus's and the desktop application's, a floor no relay can
//                 go under), also as a ratio of the same sum; and for the
//                 relay, the /status round trip, the Ping and the stand-in's
//                 round trip, the processor time each process (the server,
//                 the desktop application, the bus daemon, this client) spent
//                 on one trip;
//   relay/procs   the relay's median with 2,000 extra processes of the user
//                 (sleeping children) as a ratio of the same with none;
//   relay/100     100 relays sent at once on 100 connections: the median
//                 answer time, and how many answers were a time-out;
//   refused       the median time of an allowed GET /status while four other
//                 clients send requests of a refused origin without pause;
//   memory        the server's resident memory before and after a 20 MB reply
//                 of the desktop application (the allocator must give it back).
// --nuv_smoke runs two short rounds with 50 extra processes.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <functional>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"
#include "platform/testing/BenchmarkRounds.h"

extern char** environ;

namespace {

using nuv::bench::median;
using nuv::bench::print;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace nuv::servertest;

bool smoke = false;
bool failed = false;

constexpr const char* kStatusBody = R"({"installed":true,"running":true,"OS":"Mac","version":"1.0.0"})";
constexpr const char* kTimeoutBody =
    "{ \"response_type\": \"error\", \"status\": \"408\", \"message\": \"Application request timed out\" }";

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
                response->body() = kStatusBody;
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
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Session>(std::move(socket))->read();
            accept();
        });
    }

    net::io_context context_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

void fail(const std::string& why) {
    if (!failed) std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
    failed = true;
}

// GET /status answers per second on `connections` keep-alive connections.
double statusRate(std::uint16_t port, int connections, std::chrono::milliseconds length) {
    std::atomic<long> answered{0};
    std::atomic<bool> stop{false};
    std::barrier ready(connections + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            RawClient client(port);
            const std::string bytes = request("GET", "/status");
            ready.arrive_and_wait();
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                client.send(bytes);
                auto response = client.read();
                if (!response || response->status != 200) {
                    fail("a /status request was not answered");
                    break;
                }
                ++mine;
            }
            answered += mine;
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& client : clients) client.join();
    return static_cast<double>(answered.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Median microseconds of `count` round trips made by `trip`.
double medianMicros(int count, const std::function<bool()>& trip) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!trip()) {
            fail("a round trip failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(micros);
}

double relayMedian(int count) {
    RawClient client(17223);
    const std::string bytes = request("POST", "/application_request?application=NuvEdit&timeout=5", R"({"ping":1})");
    return medianMicros(count, [&] {
        client.send(bytes);
        auto response = client.read();
        return response && response->status == 200 && response->body != kTimeoutBody;
    });
}

double statusMedian(int count) {
    RawClient client(17223);
    const std::string bytes = request("GET", "/status");
    return medianMicros(count, [&] {
        client.send(bytes);
        auto response = client.read();
        return response && response->status == 200;
    });
}

// A request notification to the stand-in from this process and its reply,
// the main loop turning meanwhile.
double standInMedian(int count) {
    static nuv::QtRunLoop* const loop = new nuv::QtRunLoop();  // both live until exit
    static nuv::BusNotificationCenter* const center = [] {
        auto* made = new nuv::BusNotificationCenter(*loop);
        made->subscribeToEveryName();  // as the server does: no subscription per reply name
        return made;
    }();
    static int sent = 0;
    return medianMicros(count, [&] {
        const std::string replyName = "StandInRoundTrip" + std::to_string(++sent);
        std::atomic<bool> replied{false};
        const auto observer =
            center->addObserver(replyName, std::nullopt, [&](const nuv::DistributedNotification&) { replied = true; });
        const nuv::plist::Dictionary request{{"message", nuv::plist::Data{'{', '}'}}, {"callbackName", replyName}};
        center->postNotificationTo(NuvEdit.identifier, "NuvEditLocalServerMessage", "com.nuv.nuvlocalserver", request);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (!replied && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        center->removeObserver(observer);
        return replied.load();
    });
}

double busPingMedian(int count) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    return medianMicros(count, [&] { return bus.call(ping).type() == QDBusMessage::ReplyMessage; });
}

// `count` relays sent at once, each on its own connection: the median answer
// time in milliseconds, and the number of time-outs.
std::pair<double, int> concurrentRelays(int count) {
    std::vector<double> millis(static_cast<std::size_t>(count), 0);
    std::atomic<int> timeouts{0};
    std::barrier ready(count);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            RawClient client(17223);
            const std::string bytes = request("POST", "/application_request?application=NuvEdit", R"({"ping":1})");
            ready.arrive_and_wait();
            const auto start = Clock::now();
            client.send(bytes);
            auto response = client.read(30s);
            millis[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!response || response->status != 200) fail("a concurrent relay was not answered");
            else if (response->body == kTimeoutBody) ++timeouts;
        });
    }
    for (auto& client : clients) client.join();
    return {median(millis), timeouts.load()};
}

// Sleeping children: processes of the user that every listing must pass.
class ExtraProcesses {
public:
    explicit ExtraProcesses(int count) {
        char sleep[] = "sleep", time[] = "3600";
        char* argv[] = {sleep, time, nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) {
                fail("could not start the extra processes");
                break;
            }
            pids_.push_back(pid);
        }
    }
    ~ExtraProcesses() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

// Median microseconds of an allowed /status while four clients send refused origins.
double statusUnderRefusals(int count) {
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
    const double micros = statusMedian(count);
    stop = true;
    for (auto& attacker : attackers) attacker.join();
    return micros;
}

// The server's resident memory (KiB) before and after a 20 MB reply; the
// memory is given back on a thread of its own, shortly after.
std::pair<double, double> memoryAroundALargeReply(const ServerProcess& server) {
    const long before = server.residentKiB();
    NuvEdit.setMode("large 20000000");
    auto response = exchange(request("POST", "/application_request?application=NuvEdit&timeout=20", "{}"));
    NuvEdit.setMode("echo");
    if (!response || response->body.size() != 20000000) fail("the 20 MB reply did not arrive whole");
    long after = server.residentKiB();
    for (int i = 0; i < 50 && after > before + 16 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = server.residentKiB();
    }
    return {static_cast<double>(before), static_cast<double>(after)};
}

void run(const ServerProcess& server) {
    const int rounds = smoke ? 2 : 7;
    const auto length = smoke ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
    const int trips = smoke ? 20 : 500;
    const int extra = smoke ? 50 : 2000;

    MinimalServer minimal;
    const std::uint16_t ours = 17223, theirs = minimal.port();
    nuv::bench::printHeader();

    for (int connections : {1, 8, 64}) {
        std::vector<double> ratios, ourRates, theirRates;
        for (int round = 0; round < rounds && !failed; ++round) {
            double a = 0, b = 0;
            if (round % 2 == 0) {
                a = statusRate(ours, connections, length);
                b = statusRate(theirs, connections, length);
            } else {
                b = statusRate(theirs, connections, length);
                a = statusRate(ours, connections, length);
            }
            ourRates.push_back(a);
            theirRates.push_back(b);
            ratios.push_back(b > 0 ? a / b : 0);
        }
        const std::string name = "status/" + std::to_string(connections);
        print((name + " ours").c_str(), ourRates, "req/s");
        print((name + " minimal Beast").c_str(), theirRates, "req/s");
        print((name + " ratio").c_str(), ratios, "x", "(goal >= 0.7)");
    }

    // Where a trip's time goes: the processor time each process spent on it.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const int programPid = static_cast<int>(bus->servicePid(QString::fromStdString(NuvEdit.identifier)).value());
    const int daemonPid = static_cast<int>(bus->servicePid(QStringLiteral("org.freedesktop.DBus")).value());
    const int serverPid = server.pid(), clientPid = static_cast<int>(::getpid());
    struct Spent {
        std::vector<double> server, program, daemon, client;
    };
    auto spending = [&](Spent& spent, const std::function<void()>& part) {
        using nuv::bench::processCpuMicroseconds;
        const double s = processCpuMicroseconds(serverPid), p = processCpuMicroseconds(programPid),
                     d = processCpuMicroseconds(daemonPid), c = processCpuMicroseconds(clientPid);
        part();
        spent.server.push_back((processCpuMicroseconds(serverPid) - s) / trips);
        spent.program.push_back((processCpuMicroseconds(programPid) - p) / trips);
        spent.daemon.push_back((processCpuMicroseconds(daemonPid) - d) / trips);
        spent.client.push_back((processCpuMicroseconds(clientPid) - c) / trips);
    };

    std::vector<double> relays, statuses, pings, ratios, standIns, overStandIn, standInFloor;
    Spent relayCpu, statusCpu, pingCpu, standInCpu;
    for (int round = 0; round < rounds && !failed; ++round) {
        // The four take turns; the order turns with the round.
        std::function<void()> parts[] = {
            [&] { spending(relayCpu, [&] { relays.push_back(relayMedian(trips)); }); },
            [&] { spending(statusCpu, [&] { statuses.push_back(statusMedian(trips)); }); },
            [&] { spending(pingCpu, [&] { pings.push_back(busPingMedian(trips)); }); },
            [&] { spending(standInCpu, [&] { standIns.push_back(standInMedian(trips)); }); }};
        for (int i = 0; i < 4; ++i) parts[(i + round) % 4]();
        ratios.push_back(relays.back() / (statuses.back() + pings.back()));
        overStandIn.push_back(relays.back() / (statuses.back() + standIns.back()));
        standInFloor.push_back(standIns.back() / (statuses.back() + pings.back()));
    }
    print("relay median", relays, "us");
    print("status round trip median", statuses, "us");
    print("bus Ping round trip median", pings, "us");
    print("relay / (status + bus)", ratios, "x", "(goal < 2)");
    print("stand-in round trip median", standIns, "us", "(no server)");
    print("relay / (status + stand-in)", overStandIn, "x");
    print("stand-in / (status + bus)", standInFloor, "x", "(a relay's floor)");
    print("relay CPU per trip, server", relayCpu.server, "us");
    print("relay CPU per trip, desktop program", relayCpu.program, "us");
    print("relay CPU per trip, bus daemon", relayCpu.daemon, "us");
    print("relay CPU per trip, client", relayCpu.client, "us");
    print("status CPU per trip, server", statusCpu.server, "us");
    print("status CPU per trip, client", statusCpu.client, "us");
    print("bus Ping CPU per trip, bus daemon", pingCpu.daemon, "us");
    print("bus Ping CPU per trip, client", pingCpu.client, "us");
    print("stand-in CPU per trip, desktop program", standInCpu.program, "us");
    print("stand-in CPU per trip, bus daemon", standInCpu.daemon, "us");
    print("stand-in CPU per trip, client", standInCpu.client, "us");

    std::vector<double> bare, loaded, flat;
    for (int round = 0; round < rounds && !failed; ++round) {
        double without = 0, with = 0;
        if (round % 2 == 0) without = relayMedian(trips);
        {
            ExtraProcesses processes(extra);
            with = relayMedian(trips);
        }
        if (round % 2 == 1) without = relayMedian(trips);
        bare.push_back(without);
        loaded.push_back(with);
        flat.push_back(with / without);
    }
    const std::string withName = "relay median, " + std::to_string(extra) + " extra procs";
    print("relay median, no extra procs", bare, "us");
    print(withName.c_str(), loaded, "us");
    print("relay extra procs / none", flat, "x", "(goal <= 1.2)");

    std::vector<double> concurrent, timeouts;
    for (int round = 0; round < rounds && !failed; ++round) {
        auto [millis, late] = concurrentRelays(100);
        concurrent.push_back(millis);
        timeouts.push_back(late);
    }
    print("relay/100 at once, median", concurrent, "ms", "(goal < 50)");
    print("relay/100 at once, time-outs", timeouts, "", "(goal 0)");

    std::vector<double> underRefusals, before, after;
    for (int round = 0; round < rounds && !failed; ++round) {
        underRefusals.push_back(statusUnderRefusals(trips));
        const auto [b, a] = memoryAroundALargeReply(server);
        before.push_back(b / 1024);
        after.push_back(a / 1024);
    }
    print("status beside 4 refusing clients", underRefusals, "us");
    print("resident before a 20 MB reply", before, "MiB");
    print("resident after a 20 MB reply", after, "MiB");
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
    // Google Benchmark only reads its flags here (ctest passes some).
    benchmark::Initialize(&count, args.data());

    setenv("NUV_TEST_APP_LIFETIME_MS", "900000", 1);
    setenv("NUV_STANDIN_UNRECORDED", "1", 1);
    NuvEdit.install();
    NuvEdit.setMode("echo");
    {
        ServerProcess server;
        if (!server.listening()) {
            std::fprintf(stderr, "the server did not start: %s\n", server.child().errorOutput().c_str());
            return 1;
        }
        // The first relay starts the stand-in.
        exchange(request("POST", "/application_request?application=NuvEdit&timeout=10", "{}"));
        run(server);
    }
    endStandIns();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
