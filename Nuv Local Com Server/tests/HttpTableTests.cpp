// The running program against a client on a raw socket: one table of
// requests and what each gets, every row of the failure table included.

#include <gtest/gtest.h>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"

namespace nuv::servertest {
namespace {

// Registered during static initialization, so the Qt application environment is in place before
// the first test of the binary runs.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

class HttpTableTest : public ::testing::Test {
protected:
    // One server process serves every test of the suite. The lifetime variable is set before it
    // starts, so the processes started from here inherit the 120,000 ms value.
    static void SetUpTestSuite() {
        setenv("NUV_TEST_APP_LIFETIME_MS", "120000", 1);
        server_ = new ServerProcess();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Owned by the suite between SetUpTestSuite and TearDownTestSuite, and null outside them.
    static ServerProcess* server_;
};
ServerProcess* HttpTableTest::server_ = nullptr;

// One row of the table: bytes written to a fresh connection, and the answer they must get.
struct Row {
    const char* what;
    std::string bytes;       // the request as sent
    int status;
    const char* body;        // exact body, or nullptr for "any"
    // Whether the server must close the connection after answering this row.
    bool closes;
};

// Builds a head that declares a Content-Length and ends with the blank line, but carries no body.
// Callers append only the bytes they mean to send: 99,999 'x' for the row that is read in full,
// and nothing for the rows declaring 100,000 or 2^40 bytes.
std::string withLength(const std::string& head, std::size_t length, const std::string& origin = AllowedOrigin) {
    return head + "Host: localhost\r\nOrigin: " + origin + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(HttpTableTest, EveryRequestGetsItsAnswer) {
    // On failure, the child's error output shows why the server is not listening.
    ASSERT_TRUE(server_->listening()) << server_->child().errorOutput();
    const std::string relayNoApp = "/application_request?application=NoSuchApp";
    // The size rows mark the boundary. A declared and sent body of 99,999 bytes is read and
    // reaches the application lookup, which answers 500. A declared 100,000 is answered 405 and
    // closed without the body ever being sent. A chunked body gets the same 405 and close.
    const Row rows[] = {
        {"GET /status from an allowed origin", request("GET", "/status"), 200, nullptr, false},
        {"HEAD /status", request("HEAD", "/status"), 405, "", false},
        {"POST /status without a body", "POST /status HTTP/1.1\r\nHost: x\r\nOrigin: https://app.nuv.example\r\n\r\n", 200, nullptr, false},
        {"POST /status?x=1 without a declared length",
         "POST /status?x=1 HTTP/1.1\r\nHost: x\r\nOrigin: https://app.nuv.example\r\n\r\n", 400, "", true},
        {"POST /application_request without a query", request("POST", "/application_request", "{}"), 405, "", true},
        {"OPTIONS /application_command without a query", request("OPTIONS", "/application_command"), 405, "", true},
        {"a declared body of 100,000 bytes (never sent)",
         withLength("POST " + relayNoApp + " HTTP/1.1\r\n", 100000), 405, "", true},
        {"a declared body far too long", withLength("POST " + relayNoApp + " HTTP/1.1\r\n", 1ull << 40), 405, "", true},
        {"a chunked body",
         "POST " + relayNoApp + " HTTP/1.1\r\nHost: x\r\nOrigin: https://app.nuv.example\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         405, "", true},
        {"a body of 99,999 bytes is read, then the unknown application refused",
         withLength("POST " + relayNoApp + " HTTP/1.1\r\n", 99999) + std::string(99999, 'x'), 500, "", false},
        {"an empty body to an unknown application", request("POST", relayNoApp, ""), 500, "", false},
        {"no application parameter", request("POST", "/application_command?x=1", "{}"), 500, "", false},
        {"GET with a body", withLength("GET /status HTTP/1.1\r\n", 5) + "hello", 400, "", true},
        {"PUT", withLength("PUT /status HTTP/1.1\r\n", 0), 405, "", true},
        {"DELETE", request("DELETE", "/status"), 405, "", true},
        {"a method of our own", request("BREW", "/status"), 405, "", true},
        {"no Origin to an unknown path", request("GET", "/nowhere", "", ""), 403, "", false},
        {"an empty Origin", "GET /status HTTP/1.1\r\nHost: x\r\nOrigin: \r\n\r\n", 403, "", false},
        {"an http origin of the service", request("GET", "/status", "", "http://app.nuv.example"), 403, "", false},
        {"the origin null", request("GET", "/status", "", "null"), 403, "", false},
        {"a refused https origin", request("GET", "/status", "", "https://evil.test"), 403, "", false},
        {"an unknown path", request("GET", "/nowhere"), 404, "", false},
        {"GET of a relay route", request("GET", "/application_request?application=NuvEdit"), 404, "", false},
        {"a path that passed only by prefix", request("POST", "/statusx", "{}"), 404, "", false},
        {"/status of an unknown application", request("GET", "/status?application=NoSuchApp"), 404, "", false},
        {"/status of an empty application", request("GET", "/status?application="), 404, "", false},
        {"/status of an unreadable application", request("GET", "/status?application=%ff"), 404, "", false},
        {"preflight of a relay route", request("OPTIONS", "/application_request?application=NuvEdit"), 200, "{}", false},
        {"preflight of identity parameters", request("OPTIONS", "/identity_parameters"), 200, "{}", false},
        {"a request line that does not parse", "HELLO\r\n\r\n", 400, "", true},
        {"a header past the limit", "GET /status HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 400, "", true},
        {"HTTP/1.0 closes after the answer",
         "GET /status HTTP/1.0\r\nOrigin: https://app.nuv.example\r\n\r\n", 200, nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row uses its own connection, so a row that closes cannot disturb the next one.
        RawClient client;
        ASSERT_TRUE(client.connected());
        client.send(row.bytes);
        const auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
        // A null body marks the 200 status answers, whose JSON is checked by the CORS test
        // instead.
        if (row.body) {
            EXPECT_EQ(response->body, row.body);
        }
        // No answer may carry Allow-Credentials. Every non-200 answer has an empty body and no
        // Allow-Origin header.
        EXPECT_FALSE(response->header("Access-Control-Allow-Credentials"));
        if (row.status != 200) {
            EXPECT_EQ(response->header("Content-Length"), "0");
            EXPECT_FALSE(response->header("Access-Control-Allow-Origin"));
        }
        // Rows that must close get 3 s for the close to show. Keep-alive rows are watched for only
        // 300 ms, so the table does not wait seconds on each of them.
        EXPECT_EQ(client.closedByPeer(row.closes ? 3s : 300ms), row.closes);
    }
}

TEST_F(HttpTableTest, StatusAnswersCarryTheCorsHeadersExactly) {
    // The request includes Access-Control-Request-Private-Network. The vector comparison checks
    // both the set of headers and their order, so exactly these five headers must come back, in
    // this sequence.
    auto get = exchange(request("GET", "/status", "", AllowedOrigin, "Access-Control-Request-Private-Network: true\r\n"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", "text/json"},
        {"Access-Control-Allow-Origin", AllowedOrigin},
        {"Access-Control-Allow-Method", "GET"},
        {"Access-Control-Allow-Private-Network", "true"},
        {"Content-Length", std::to_string(get->body.size())}};
    EXPECT_EQ(get->headers, expected);
    const auto status = nlohmann::json::parse(get->body);
    EXPECT_EQ(status, (nlohmann::json{{"installed", true}, {"running", true}, {"OS", "Mac"},
                                      {"version", "1.0.0"}, {"installation_type", "per-user"}}));

    // OPTIONS of /status is not treated as a preflight. It returns the full status object and
    // names OPTIONS as the method. It omits the private-network header because the request did not
    // ask for it.
    auto options = exchange(request("OPTIONS", "/status"));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->header("Access-Control-Allow-Method"), "OPTIONS");
    EXPECT_EQ(nlohmann::json::parse(options->body)["OS"], "Mac");  // the status object, not "{}"
    EXPECT_FALSE(options->header("Access-Control-Allow-Private-Network"));

    // The request header here carries the value 1, and the preflight answer still reads "true".
    auto preflight = exchange(request("OPTIONS", "/application_request?application=NuvEdit", "", AllowedOrigin,
                                      "Access-Control-Request-Private-Network: 1\r\n"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->header("Access-Control-Allow-Method"), "OPTIONS");
    EXPECT_EQ(preflight->header("Access-Control-Allow-Private-Network"), "true");
}

TEST_F(HttpTableTest, KeepAliveCarriesManyRequestsAndBothLoopbackAddressesAnswer) {
    RawClient client;
    // Five requests in sequence on one connection, each answered 200, show that the connection
    // stays open between them.
    for (int i = 0; i < 5; ++i) {
        client.send(request("GET", "/status"));
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    // Pipelined: two requests in one write, two answers in order.
    client.send(request("GET", "/nowhere") + request("GET", "/status"));
    // The reads follow the write order: the 404 for /nowhere must come before the 200 for /status.
    auto first = client.read(), second = client.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404);
    EXPECT_EQ(second->status, 200);

    // A separate client on ::1 at port 17223 shows that the server listens on both loopback
    // addresses.
    RawClient v6(17223, true);
    ASSERT_TRUE(v6.connected());
    v6.send(request("GET", "/status"));
    auto answer = v6.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpTableTest, AClientThatStopsMidHeaderHoldsUpNobody) {
    // This client sends half a header and then stops. Another client must still be served in full,
    // and the stalled connection must stay open for at least 200 ms.
    RawClient stalled;
    stalled.send("GET /status HTTP/1.1\r\nOrigin: https://app");
    auto response = exchange(request("GET", "/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(stalled.closedByPeer(200ms));
}

TEST_F(HttpTableTest, AConnectionResetByItsClientIsLoggedWithItsError) {
    const std::string line = "Socket disconnecting with error: ";
    // Counts occurrences of the disconnect line across the whole server log. The log is shared by
    // every test in the suite, so the count taken before this test is the baseline.
    auto logged = [&] {
        const std::string log = readText(serverLog());
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    const std::size_t before = logged();
    // The end of a client's stream is no error.
    {
        // An orderly close of a finished exchange must add no disconnect line. The final check of
        // exactly one new line depends on this.
        RawClient orderly;
        ASSERT_TRUE(orderly.send(request("GET", "/status")));
        ASSERT_TRUE(orderly.read());
    }
    RawClient resetting;
    ASSERT_TRUE(resetting.send("GET /status HTTP/1.1\r\n"));
    ASSERT_TRUE(exchange(request("GET", "/status")));  // the partial header has arrived by now
    resetting.reset();
    // Waits up to 60 s for the reset to be logged, then requires the system's reset text and
    // exactly one new line in total.
    ASSERT_TRUE(bustest::waitUntil([&] { return logged() > before; }, 60s)) << readText(serverLog());
    const std::string log = readText(serverLog());
    EXPECT_NE(log.find(line + "Connection reset by peer"), std::string::npos) << log;
    EXPECT_EQ(logged(), before + 1) << log;
}

}  // namespace
}  // namespace nuv::servertest
