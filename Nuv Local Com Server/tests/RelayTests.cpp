// Relayed requests end to end: the running program, stand-in desktop
// applications on the test's private session bus, and a raw-socket client.

#include <gtest/gtest.h>

#include <sstream>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"
#include "platform/Error.h"

namespace nuv::servertest {
namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// A reply time limit for requests whose test is not about time limits: the
// stand-in's answer comes back however slow a loaded machine is.
const char* const Patient = "&timeout=60";

const char* const TimeoutBody =
    "{ \"response_type\": \"error\", \"status\": \"408\", \"message\": \"Application request timed out\" }";

// The server's preferences with `value` as its "Domains".
void writeDomainsValue(const std::string& value) {
    writeText(env("XDG_CONFIG_HOME") / "Nuv" / "Preferences" / "com.nuv.Nuv-Local-Com-Server.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Domains</key>" + value + "</dict></plist>\n");
}
// The same with `entries` as its "Domains" list.
void writeDomains(const std::string& entries) { writeDomainsValue("<array>" + entries + "</array>"); }
const char* const UsualDomains = "<string>*.partner.test</string>";

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("NUV_TEST_APP_LIFETIME_MS", "240000", 1);
        writeDomains(UsualDomains);
        NuvEdit.install();
        DeviceTrust.install();
        runLoop_ = new QtRunLoop();
        bus_ = new BusNotificationCenter(*runLoop_, "relay-test");
        server_ = new ServerProcess();
        bustest::waitUntil([] { return bus_->nameHasOwner("com.nuv.Nuv-Local-Com-Server"); }, 60s);
    }
    static void TearDownTestSuite() {
        delete server_;
        endStandIns();
        delete bus_;
        delete runLoop_;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->listening()) << server_->child().errorOutput();
        NuvEdit.setMode("echo");
        DeviceTrust.setMode("echo");
    }

    // Has the server start `standIn` (a status request launches an installed
    // application) and waits until it owns its bus name, which it claims once
    // it observes its requests: a request sent earlier could find no one.
    static bool running(const StandIn& standIn, const std::string& token) {
        if (bus_->nameHasOwner(standIn.identifier)) return true;
        relay("/status?application=" + token, "");
        return bustest::waitUntil([&] { return bus_->nameHasOwner(standIn.identifier); }, 60s);
    }

    // Sends on `client` and reads the answer while the Qt loop turns; an
    // answer that takes longer than `limit` counts as none.
    static std::optional<Response> roundTrip(RawClient& client, const std::string& bytes,
                                             std::chrono::milliseconds limit = 20s) {
        client.send(bytes);
        std::optional<Response> response;
        std::thread reader([&] { response = client.read(limit); });
        reader.join();
        return response;
    }
    static std::optional<Response> relay(const std::string& target, const std::string& body,
                                         const std::string& origin = AllowedOrigin,
                                         std::chrono::milliseconds limit = 20s) {
        RawClient client;
        return roundTrip(client, request("POST", target, body, origin), limit);
    }

    static QtRunLoop* runLoop_;
    static BusNotificationCenter* bus_;
    static ServerProcess* server_;
};
QtRunLoop* RelayTest::runLoop_ = nullptr;
BusNotificationCenter* RelayTest::bus_ = nullptr;
ServerProcess* RelayTest::server_ = nullptr;

TEST_F(RelayTest, ARequestReachesTheApplicationAndItsReplyComesBackInOneChunk) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    NuvEdit.clearRequests();
    const std::string body =
        R"({"command_type":"launch_application","file_id":"42","origin":"https://fake.test","require_consent":true,"domains":["page"]})";
    const auto response = relay(std::string("/application_request?application=NuvEdit") + Patient, body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->chunked);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", "text/json"},
        {"Access-Control-Allow-Origin", AllowedOrigin},
        {"Access-Control-Allow-Method", "POST"},
        {"Transfer-Encoding", "chunked"}};
    EXPECT_EQ(response->headers, expected);
    EXPECT_EQ(response->chunks, std::vector<std::size_t>{response->body.size()});

    const auto requests = NuvEdit.requests();
    ASSERT_FALSE(requests.empty());
    // One request (its reply name), even when the bus handed it over twice
    // to a program that had only just started observing.
    for (const auto& line : requests) EXPECT_EQ(member(line, "callback"), member(requests[0], "callback"));
    EXPECT_EQ(member(requests[0], "name"), "NuvEditLocalServerMessage");
    EXPECT_EQ(member(requests[0], "object"), "com.nuv.nuvlocalserver");
    EXPECT_EQ(member(requests[0], "fromServer"), true);
    EXPECT_EQ(member(requests[0], "message"), response->body);  // the echo, unchanged
    const auto forwarded = parsed(response->body);
    EXPECT_EQ(member(forwarded, "origin"), AllowedOrigin);
    EXPECT_EQ(member(forwarded, "require_consent"), false);
    EXPECT_EQ(member(forwarded, "domains"), nlohmann::json::array({"*.partner.test"}));
    EXPECT_EQ(member(forwarded, "file_id"), "42");
    EXPECT_NE(response->body.find("\n  \""), std::string::npos);  // written again indented
}

TEST_F(RelayTest, TheReplyAndTheClosingChunkLeaveInOneWrite) {
    // Written in pieces, the closing chunk waits for the client to
    // acknowledge the reply's chunk: a delayed acknowledgement holds the
    // answer's end back. So the reply's chunk and the closing chunk arrive in
    // one read.
    NuvEdit.setMode("delay 300");
    RawClient client;
    ASSERT_TRUE(client.send(request("POST", "/application_request?application=NuvEdit&timeout=5", "\"one\"")));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto bytes = client.readOnce(20s);
        ASSERT_TRUE(bytes);
        head += *bytes;
    }
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (rest.empty()) {
        auto bytes = client.readOnce(20s);
        ASSERT_TRUE(bytes);
        rest = *bytes;
    }
    EXPECT_EQ(rest, "5\r\n\"one\"\r\n0\r\n\r\n");
}

TEST_F(RelayTest, AnOriginOfTheAdministratorsListAsksForConsent) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    const auto response = relay(std::string("/application_command?application=nuvsmartcard") + Patient,
                                R"({"command":"listIdentities"})", "https://pages.partner.test");
    ASSERT_TRUE(response);
    const auto forwarded = parsed(response->body);
    EXPECT_EQ(member(forwarded, "require_consent"), true);
    EXPECT_EQ(member(forwarded, "origin"), "https://pages.partner.test");
    const auto requests = NuvEdit.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(member(requests.back(), "name"), "NuvEditLocalServerMessage");
}

// A "Domains" list that JSON cannot carry as it stands: a text entry that is
// not UTF-8 is left out (it matches no origin), with one warning for all; an
// entry that still cannot be written leaves the request unforwarded, never
// sent as the page wrote it with its own "require_consent" and "origin".
// Where the server sets no "domains" (an entry JSON has no form for, or a
// "Domains" that is no list), the page's own goes too: Nuv Edit hears only
// what the server wrote.
TEST_F(RelayTest, DomainsThatJsonCannotCarry) {
    struct Case {
        const char* name;
        std::string value;           // the "Domains" preference
        int status;                  // 200: forwarded
        nlohmann::json domains;      // as forwarded; null: none
        std::size_t warnings;        // entries left out, said in one line
        const char* origin = "https://pages.partner.test";
    };
    const auto list = [](const std::string& entries) { return "<array>" + entries + "</array>"; };
    const Case cases[] = {
        {"a text that is not UTF-8", list("<string>bad\xff.test</string>" + std::string(UsualDomains) +
                                          "<string>\xed\xa0\x80.test</string>"),
         200, nlohmann::json::array({"*.partner.test"}), 1},
        {"a list that holds a text that is not UTF-8",
         list(std::string(UsualDomains) + "<array><string>bad\xfe.test</string></array>"), 500, nullptr, 0},
        {"a date", list(std::string(UsualDomains) + "<date>2026-12-16T00:00:00Z</date>"), 200, nullptr, 0},
        {"a data entry", list(std::string(UsualDomains) + "<data>AAEC</data>"), 200, nullptr, 0},
        {"a single text, not a list", UsualDomains, 200, nullptr, 0, AllowedOrigin},
    };
    const std::string warning = "\"Domains\" entries that are not UTF-8 text";
    auto warned = [&] {
        const std::string log = readText(serverLog());
        std::size_t count = 0;
        for (std::size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++count;
        return count;
    };
    struct Restore {
        ~Restore() { writeDomains(UsualDomains); }
    } restore;
    const std::string body =
        R"({"command_type":"launch_application","file_id":"42","origin":"https://app.nuv.example","require_consent":false,"domains":["*"]})";
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeDomainsValue(c.value);
        NuvEdit.clearRequests();
        const std::size_t before = warned();
        const auto response =
            relay(std::string("/application_request?application=NuvEdit") + Patient, body, c.origin);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 200) {
            const auto forwarded = parsed(response->body);
            EXPECT_EQ(member(forwarded, "require_consent"), std::string(c.origin) != AllowedOrigin);
            EXPECT_EQ(member(forwarded, "origin"), c.origin);
            EXPECT_EQ(forwarded.contains("domains"), !c.domains.is_null()) << response->body;
            EXPECT_EQ(member(forwarded, "domains"), c.domains);
            EXPECT_TRUE(bustest::waitUntil([&] { return warned() >= before + c.warnings; }, 60s));
            EXPECT_EQ(warned(), before + c.warnings);
        } else {
            EXPECT_TRUE(response->body.empty());
            EXPECT_FALSE(response->chunked);
            // Nothing was posted: the next request is the first the
            // application hears of.
            writeDomains(UsualDomains);
            const auto next = relay(std::string("/application_request?application=NuvEdit") + Patient, "\"next\"");
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "\"next\"");
            const auto requests = NuvEdit.requests();
            ASSERT_FALSE(requests.empty());
            for (const auto& line : requests) EXPECT_EQ(member(line, "message"), "\"next\"");
        }
    }
}

TEST_F(RelayTest, BodiesThatAreNotJsonObjectsAreForwardedUnchanged) {
    struct Case {
        std::string body, forwarded;
    };
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const Case cases[] = {
        {R"({"a":"x&y","b":1})", R"({"a":"x)"},  // cut before the first "&"
        {"[1,2,3]", "[1,2,3]"},
        {"plain text&more", "plain text"},
        {deep, deep},                             // deeper than 64 levels is not JSON
    };
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    for (const Case& c : cases) {
        const auto response = relay(std::string("/application_request?application=NuvEdit") + Patient, c.body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.forwarded);
    }
}

TEST_F(RelayTest, IdentityParametersGoOnlyToTheDeviceTrustApplication) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    ASSERT_TRUE(running(DeviceTrust, "PostureCheck"));
    NuvEdit.clearRequests();
    DeviceTrust.clearRequests();
    const std::string body = R"({"identity_params":{"a":1}})";
    const auto refused = relay("/application_request?application=NuvEdit", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(NuvEdit.requests().empty());

    const auto forwarded = relay(std::string("/identity_parameters?application=NuvEdit") + Patient, body);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->status, 200);
    const auto requests = DeviceTrust.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& line : requests) EXPECT_EQ(member(line, "callback"), member(requests[0], "callback"));
    EXPECT_EQ(member(requests[0], "name"), "PostureCheckLocalServerMessage");
    EXPECT_EQ(member(member(parsed(forwarded->body), "identity_params"), "a"), 1);
    EXPECT_TRUE(NuvEdit.requests().empty());

    // No query at all is relayed too on this route.
    const auto bare = relay("/identity_parameters", R"({"x":1})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 200);
}

TEST_F(RelayTest, TimeOuts) {
    struct Case {
        const char* query;
        const char* mode;
        bool timesOut;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {"", "silent", true, 450ms},           // 0.5 seconds by default
        {"&timeout=1.5", "silent", true, 1400ms},
        {"&timeout=30", "delay 1000", false, 900ms},
        {"&timeout=0", "delay 1200", false, 1100ms},  // none at all
        {"&timeout=-1", "delay 1200", false, 1100ms},
        {"&timeout=abc", "delay 1200", false, 1100ms},
    };
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.mode);
        NuvEdit.setMode(c.mode);
        const auto start = std::chrono::steady_clock::now();
        const auto response = relay(std::string("/application_request?application=NuvEdit") + c.query, "\"ping\"");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.timesOut ? std::string(TimeoutBody) : std::string("\"ping\""));
        EXPECT_GE(took, c.atLeast);
    }
}

// A request that waits without time-out ends when the program it went to goes
// away without replying: nothing else would ever answer it.
TEST_F(RelayTest, ARequestWithoutTimeOutEndsWhenItsApplicationGoes) {
    NuvEdit.setMode("exit");
    const auto response = relay("/application_request?application=NuvEdit&timeout=0", "\"ping\"");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, TimeoutBody);
    NuvEdit.setMode("echo");
    // The application is started again for the next request.
    const auto next = relay("/application_request?application=NuvEdit&timeout=10", "\"again\"");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "\"again\"");
}

// A destination found running is not looked for again on every request; one
// that ended since (killed, its name gone with it) is started again for the
// next request, not left to time out.
TEST_F(RelayTest, AnApplicationThatEndedIsStartedAgainForTheNextRequest) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
        for (const char* body : {"\"first\"", "\"second\""}) {
            const auto answered = relay("/application_request?application=NuvEdit&timeout=10", body);
            ASSERT_TRUE(answered);
            EXPECT_EQ(answered->body, body);
        }
        ProcRunningApplications apps;
        for (const RunningApplication& app : apps.runningApplications())
            if (app.bundlePath == NuvEdit.bundle()) {
                if (round == 0) apps.forceTerminate(app);
                else apps.terminate(app);
            }
        ASSERT_TRUE(bustest::waitUntil([] { return !bus_->nameHasOwner(NuvEdit.identifier); }, 30s));
        const auto again = relay("/application_request?application=NuvEdit&timeout=10", "\"again\"");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "\"again\"");
    }
}

// A large reply reaches the page whole, and is logged by its size alone. Its
// relay takes seconds in a sanitised build on a quiet machine and many more
// on a loaded one: the time limits here only end a relay that hangs.
TEST_F(RelayTest, ALargeReplyIsLoggedBySize) {
    constexpr std::size_t size = 20'000'000;
    constexpr auto hang = 240s;
    NuvEdit.setMode("large " + std::to_string(size));
    const auto response =
        relay("/application_request?application=NuvEdit&timeout=240", "\"ping\"", AllowedOrigin, hang);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), size);
    EXPECT_EQ(response->body.find_first_not_of('x'), std::string::npos);
    ASSERT_TRUE(bustest::waitUntil(
        [] { return readText(serverLog()).find("Response string is 20000000 bytes long") != std::string::npos; },
        60s));
    std::istringstream log(readText(serverLog()));
    for (std::string line; std::getline(log, line);) EXPECT_LT(line.size(), 16u * 1024) << line.substr(0, 200);
}

TEST_F(RelayTest, ALateReplyNeverReachesTheNextRequestOnTheConnection) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    RawClient client;
    NuvEdit.setMode("delay 1200");
    auto first = roundTrip(client, request("POST", "/application_request?application=NuvEdit", "\"first\""));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, TimeoutBody);
    // The first reply arrives while the second request waits for its own.
    NuvEdit.setMode("delay 2000");
    auto second =
        roundTrip(client, request("POST", std::string("/application_request?application=NuvEdit") + Patient, "\"second\""));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "\"second\"");
    const auto requests = NuvEdit.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(member(requests[requests.size() - 1], "callback"), member(requests[requests.size() - 2], "callback"));
}

TEST_F(RelayTest, AReplyAfterTheConnectionClosedChangesNothing) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    NuvEdit.setMode("delay 600");
    NuvEdit.clearRequests();
    {
        RawClient client;
        client.send(request("POST", "/application_request?application=NuvEdit&timeout=0", "\"gone\""));
        // The connection closes once the application holds the request.
        ASSERT_TRUE(bustest::waitUntil([] { return !NuvEdit.requests().empty(); }, 60s));
    }
    bustest::pump(1000ms);  // the late reply comes 600 ms after the request
    NuvEdit.setMode("echo");
    const auto response = relay(std::string("/application_request?application=NuvEdit") + Patient, "\"after\"");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "\"after\"");
    EXPECT_FALSE(server_->child().waitExit(0ms));
}

TEST_F(RelayTest, AReplyFromAnImpostorIsRefused) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    NuvEdit.setMode("silent");
    NuvEdit.clearRequests();
    RawClient client;
    client.send(request("POST", "/application_request?application=NuvEdit&timeout=2", "\"secret\""));
    ASSERT_TRUE(bustest::waitUntil([] { return !NuvEdit.requests().empty(); }, 60s));
    const std::string callback = member(NuvEdit.requests().back(), "callback").is_string()
                                     ? member(NuvEdit.requests().back(), "callback").get<std::string>()
                                     : std::string();
    ASSERT_FALSE(callback.empty());
    const std::string server = bus_->nameOwner("com.nuv.Nuv-Local-Com-Server");
    ASSERT_FALSE(server.empty());
    Error error;
    EXPECT_TRUE(bus_->postNotificationTo(server, callback, {}, {{"message", "impostor"}}, &error))
        << error.description();
    bus_->postNotification(callback, {}, {{"message", "impostor"}});
    std::optional<Response> response;
    std::thread reader([&] { response = client.read(20s); });
    reader.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, TimeoutBody);
}

TEST_F(RelayTest, AnApplicationThatDoesNotFinishLaunchingHoldsUpNoOtherConnection) {
    // A Nuv Sync that starts and never claims its name: the server waits for
    // it, seconds, before answering that page.
    const fs::path macos = NuvSync.bundle() / "Contents" / "MacOS";
    fs::create_directories(macos);
    const fs::path started = StandIn::folder() / "nuv-sync-started";
    writeText(macos / NuvSync.name, "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 20\n");
    fs::permissions(macos / NuvSync.name, fs::perms::owner_all);
    NuvSync.writeInfo("7.0");

    RawClient slow;
    ASSERT_TRUE(slow.send(request("POST", "/application_request?application=NuvSync", "\"hello\"")));
    // Started: the server now waits for it to finish launching.
    ASSERT_TRUE(bustest::waitUntil([&] { return fs::exists(started); }, 20s));
    // Meanwhile other pages are answered, and the slow one still waits.
    for (const char* target : {"/status", "/status?application=NuvEdit"}) {
        SCOPED_TRACE(target);
        const auto status = relay(target, "");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
    }
    const auto relayed = relay("/application_request?application=NuvEdit", "\"other\"");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->body, "\"other\"");
    EXPECT_FALSE(slow.readOnce(100ms));

    const auto refused = slow.read(30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    fs::remove_all(NuvSync.bundle());
    fs::remove(started);
}

TEST_F(RelayTest, StatusOfInstalledRunningAndMissingApplications) {
    ASSERT_TRUE(running(NuvEdit, "NuvEdit"));
    auto runs = relay("/status?application=NUVEDIT", "");
    ASSERT_TRUE(runs);
    EXPECT_EQ(parsed(runs->body),
              (nlohmann::json{{"installed", true}, {"running", true}, {"OS", "Mac"}, {"version", "1.2.3"},
                              {"installation_type", "per-user"}}));
    // A new Info.plist of the same size gives the new version at once.
    NuvEdit.writeInfo("1.3(4)");
    auto updated = relay("/status?application=NuvEdit", "");
    ASSERT_TRUE(updated);
    EXPECT_EQ(nlohmann::json::parse(updated->body)["version"], "1.3.4");
    NuvEdit.writeInfo("1.2(3)");
    // Nuv Sync is missing: answered at once.
    auto missing = relay("/status?application=NuvSync", "");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 200);
    auto status = parsed(missing->body);
    EXPECT_EQ(member(status, "installed"), false);
    EXPECT_EQ(member(status, "running"), false);
    // Installed and not running: started, and running once it has finished
    // launching (the first answer may come before that on a loaded machine).
    NuvSync.install("7.0");
    auto started = relay("/status?application=nuvsync", "");
    ASSERT_TRUE(started);
    status = parsed(started->body);
    EXPECT_EQ(member(status, "installed"), true);
    EXPECT_EQ(member(status, "version"), "7.0");
    ASSERT_TRUE(bustest::waitUntil([] { return bus_->nameHasOwner(NuvSync.identifier); }, 60s));
    auto launched = relay("/status?application=nuvsync", "");
    ASSERT_TRUE(launched);
    EXPECT_EQ(member(parsed(launched->body), "running"), true);
}

TEST_F(RelayTest, AnEmptyBodyStillStartsTheApplicationBeforeTheRefusal) {
    RawClient client;
    auto refused = roundTrip(client, request("POST", "/application_request?application=PostureCheck", ""));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_TRUE(bus_->nameHasOwner("com.nuv.Nuv-Device-Trust"));
}

}  // namespace
}  // namespace nuv::servertest
