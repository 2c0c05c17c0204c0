/*
 * Drives the curl-based HTTP client end to end against in-process loopback servers, and also tests
 * its translation of curl codes directly. A test builds a request with get, optionally an
 * HttpTransfer carrying progress callbacks, a time limit or a cancellation, and passes them to
 * run. run returns the outcome, the response and an error. The servers record what reached them,
 * so each test checks both what was sent and what came back. Proxy variables are global process
 * state: a global test environment clears them before the first test, and ProxyEnvironment sets
 * them for one scope and restores them afterwards.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/linux/CurlHttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/tests/HttpTestSupport.h"
#include "platform/testing/LoopbackTlsServer.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Clock = std::chrono::steady_clock;

// Builds an ordinary reply from a status, a body and headers. Body and headers default to empty.
Reply replyWith(long status, std::string body = {}, HttpHeaders headers = {}) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

using Result = testing::HttpResult;
using testing::get;
using testing::run;

// Holds a complete response text, from status line through body. It is used for interim heads,
// folded fields, chunked trailers and proxy answers, which the structured fields cannot express.
Reply rawReply(std::string raw) {
    Reply reply;
    reply.raw = std::move(raw);
    return reply;
}

// Lists both spellings of each name, so that saving, clearing and restoring cover whichever one
// the shell set.
constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets proxy variables for one scope and puts the previous ones back after.
class ProxyEnvironment {
public:
    // Saves and unsets every listed variable before setting the given ones, so a variable not
    // named in values is absent inside the scope. The names point to string literals, which live
    // for the whole program.
    ProxyEnvironment(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const char* name : kProxyVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name, value.c_str(), 1);
    }
    // Puts back each saved value and unsets those that were absent, leaving the environment as it
    // was found.
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

private:
    // Holds each variable name with its previous value, or nullopt when the variable was unset.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The loopback tests talk to 127.0.0.1 directly, whatever proxy the
// developer's shell names.
class NoProxyForTests : public ::testing::Environment {
public:
    // googletest calls this once before the first test runs.
    void SetUp() override {
        for (const char* name : kProxyVariables) ::unsetenv(name);
    }
};
// Registration happens during static initialization, before RUN_ALL_TESTS. googletest takes
// ownership of the new object. The variable exists only for this side effect.
[[maybe_unused]] const auto* const kNoProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxyForTests);

TEST(CurlHttpClient, GetSendsHeadersAndReturnsBodyHeadersAndProgress) {
    LoopbackHttpServer server([](const auto&) {
        return replyWith(200, "hello world", {{"X-Answer", "42"}, {"Content-Type", "text/plain"}});
    });
    HttpRequest request = get(server.url("/status?x=1"));
    request.headers.set("User-Agent", "Nuv Test/1.0");
    // Headers with an empty value and a blank-only value must both reach the server as empty
    // values, as the checks below show.
    request.headers.set("X-Empty", "");
    request.headers.set("X-Blank", "  ");
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    HttpTransfer transfer;
    transfer.progress = [&](std::int64_t received, std::int64_t expected) {
        progress.emplace_back(received, expected);
    };

    Result result = run(request, transfer);

    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.response.body, "hello world");
    // Response header lookup ignores case.
    EXPECT_EQ(result.response.headers.value("x-answer"), "42");
    EXPECT_EQ(result.response.headers.value("CONTENT-TYPE"), "text/plain");
    // expectedLength comes from the announced Content-Length, which is 11 for "hello world". The
    // last progress call therefore reports 11 of 11.
    EXPECT_EQ(result.response.expectedLength, 11);
    EXPECT_FALSE(result.response.redirectUrl);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{11}, std::int64_t{11}));

    ASSERT_EQ(server.requestCount(), 1u);
    auto received = server.requests()[0];
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.target, "/status?x=1");
    EXPECT_EQ(received.headers.value("user-agent"), "Nuv Test/1.0");
    EXPECT_EQ(received.headers.value("X-Empty"), "");
    EXPECT_EQ(received.headers.value("X-Blank"), "");
    // The client adds no Cookie header of its own.
    EXPECT_FALSE(received.headers.contains("Cookie"));
}

TEST(CurlHttpClient, PostSendsTheBodyWithItsOwnLength) {
    LoopbackHttpServer server([](const auto&) { return replyWith(201); });
    HttpRequest request = get(server.url("/post"));
    request.method = "POST";
    request.body = std::string(5000, 'x');  // large enough that curl would ask for 100-continue
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Content-Length", "3");  // wrong: the client always sends its own
    std::pair<std::int64_t, std::int64_t> sent{};
    HttpTransfer transfer;
    // Upload counts must never go backwards. The last call must report the whole body, 5000 of
    // 5000.
    transfer.uploadProgress = [&](std::int64_t count, std::int64_t total) {
        EXPECT_GE(count, sent.first);
        sent = {count, total};
    };

    Result result = run(request, transfer);

    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(result.response.status, 201);
    auto received = server.requests().at(0);
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.headers.value("Content-Length"), "5000");
    EXPECT_EQ(received.headers.value("Content-Type"), "application/json");
    // No Expect header is sent, so there is no 100-continue round trip even for a body this large.
    EXPECT_FALSE(received.headers.contains("Expect"));
    EXPECT_EQ(received.body, request.body);
    EXPECT_EQ(sent, std::make_pair(std::int64_t{5000}, std::int64_t{5000}));
}

// Error statuses still count as Completed: the outcome describes the transport, and the status is
// reported separately.
TEST(CurlHttpClient, OtherMethodsAndErrorStatusesComplete) {
    struct Case {
        std::string method;
        long status;
    } cases[] = {{"PUT", 200}, {"DELETE", 204}, {"PATCH", 404}, {"GET", 500}, {"OPTIONS", 400}};
    for (const auto& c : cases) {
        // A fresh server for each case makes requests().at(0) that case's request. The lambda
        // holds c by reference, which stays valid while this iteration's server lives.
        LoopbackHttpServer server([&](const auto&) { return replyWith(c.status); });
        HttpRequest request = get(server.url("/x"));
        request.method = c.method;
        Result result = run(request);
        EXPECT_EQ(result.outcome, HttpOutcome::Completed) << c.method;
        EXPECT_EQ(result.response.status, c.status) << c.method;
        EXPECT_EQ(server.requests().at(0).method, c.method);
    }
}

// A 302 comes back as the response itself. redirectUrl is the Location resolved against the
// request's URL, so "/new?a=b" on this server gives server.url("/new?a=b"). A request count of one
// proves the redirect was not followed.
TEST(CurlHttpClient, RedirectsAreHandedBackNotFollowed) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& request) {
        if (request.target == "/old") return replyWith(302, "moved", {{"Location", "/new?a=b"}});
        return replyWith(200, "new");
    });
    Result result = run(get(server.url("/old")));

    ASSERT_EQ(result.outcome, HttpOutcome::Completed);
    EXPECT_EQ(result.response.status, 302);
    EXPECT_EQ(result.response.body, "moved");
    EXPECT_EQ(result.response.headers.value("location"), "/new?a=b");
    EXPECT_EQ(result.response.redirectUrl, server.url("/new?a=b"));
    EXPECT_EQ(server.requestCount(), 1u);
}

// Without a Content-Length, expected is 0 in every progress call. Starting at -1 also makes the
// test fail if progress is never called.
TEST(CurlHttpClient, UnknownLengthReportsZeroExpected) {
    LoopbackHttpServer server([](const auto&) {
        Reply reply = replyWith(200, std::string(20000, 'z'));
        reply.announceLength = false;
        return reply;
    });
    std::int64_t largestExpected = -1;
    HttpTransfer transfer;
    transfer.progress = [&](std::int64_t, std::int64_t expected) {
        largestExpected = std::max(largestExpected, expected);
    };
    Result result = run(get(server.url()), transfer);

    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(result.response.body.size(), 20000u);
    EXPECT_EQ(result.response.expectedLength, 0);
    EXPECT_EQ(largestExpected, 0);
}

// The server never answers. The 300 ms overall limit must end the transfer with TimedOut and no
// status. The 5 s bound only proves that it ended early, with slack for a slow machine.
TEST(CurlHttpClient, OverallTimeLimitEndsTheTransfer) {
    LoopbackHttpServer server([](const auto&) {
        Reply reply;
        reply.never = true;
        return reply;
    });
    HttpTransfer transfer;
    transfer.timeLimit = 300ms;
    const auto start = Clock::now();
    Result result = run(get(server.url()), transfer);

    EXPECT_EQ(result.outcome, HttpOutcome::TimedOut);
    EXPECT_EQ(result.error.domain, kURLErrorDomain);
    EXPECT_EQ(result.error.code, URLErrorTimedOut);
    EXPECT_FALSE(result.response.hasAnswer());
    EXPECT_LT(Clock::now() - start, 5s);
}

// The server sends half of the body, then pauses 1500 ms before the rest.
TEST(CurlHttpClient, RequestTimeoutCountsOnlyIdleStretches) {
    auto slowBody = [](const auto&) {
        Reply reply = replyWith(200, std::string(1000, 'a'));
        reply.pauseMidBody = 1500ms;
        return reply;
    };
    LoopbackHttpServer server(slowBody);

    // Margins wide enough for a loaded machine: the head must arrive within
    // the impatient limit, the pause must pass it and stay within the patient one.
    HttpRequest patient = get(server.url());
    patient.timeout = 5s;
    Result ok = run(patient);
    EXPECT_EQ(ok.outcome, HttpOutcome::Completed) << ok.error.description();
    EXPECT_EQ(ok.response.body.size(), 1000u);

    // An idle stretch longer than the request's own limit: a transport failure,
    // with the answer's head and the bytes received so far kept.
    HttpRequest impatient = get(server.url());
    // A 600 ms idle limit is exceeded by the 1500 ms pause. This yields Failed, not the TimedOut
    // outcome of the overall limit, and it keeps status 200 and the 500 bytes that arrived before
    // the pause.
    impatient.timeout = 600ms;
    Result failed = run(impatient);
    EXPECT_EQ(failed.outcome, HttpOutcome::Failed);
    EXPECT_EQ(failed.error.code, URLErrorTimedOut);
    EXPECT_EQ(failed.response.status, 200);
    EXPECT_EQ(failed.response.body.size(), 500u);
}

// The canceller waits until the server has the request, so cancel hits a transfer already in
// progress. The 5 s wait keeps the thread from hanging if the request never arrives.
TEST(CurlHttpClient, CancellationFromAnotherThreadEndsTheTransfer) {
    LoopbackHttpServer server([](const auto&) {
        Reply reply;
        reply.never = true;
        return reply;
    });
    HttpTransfer transfer;
    transfer.cancellation = std::make_shared<HttpCancellation>();
    std::thread canceller([&] {
        server.waitForRequests(1, 5s);
        transfer.cancellation->cancel();
    });
    const auto start = Clock::now();
    Result result = run(get(server.url()), transfer);
    // The thread is joined before the checks, while transfer, which it uses by reference, is still
    // alive.
    canceller.join();

    EXPECT_EQ(result.outcome, HttpOutcome::Cancelled);
    EXPECT_EQ(result.error.code, URLErrorCancelled);
    EXPECT_LT(Clock::now() - start, 5s);
}

// Binding to port 0 makes the system pick a free port, and getsockname reads which one it chose.
// After close nothing listens there, so connecting is refused.
TEST(CurlHttpClient, RefusedConnectionIsATransportFailure) {
    // A port that was just free and has no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);

    Result result = run(get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error.code, URLErrorCannotConnectToHost);
    // The raw curl code is kept in userInfo alongside the translated code.
    EXPECT_EQ(result.error.userInfo.count("NuvCurlCode"), 1u);
    EXPECT_FALSE(result.response.hasAnswer());
}

TEST(CurlHttpClient, SelfSignedCertificateIsRefusedBeforeAnyRequest) {
    // A certificate naming exactly the host asked for, trusted by no one: the
    // handshake must fail on trust, and the request must never be sent.
    testing::LoopbackTlsServer server({"localhost", "127.0.0.1"});
    HttpRequest request = get(server.url("/secret"));
    request.headers.set("Authorization", "Bearer not-for-strangers");

    Result result = run(request);
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error.domain, kURLErrorDomain);
    EXPECT_EQ(result.error.code, URLErrorServerCertificateUntrusted) << result.error.message;
    // The curl code in userInfo must be an integer equal to CURLE_PEER_FAILED_VERIFICATION.
    const plist::Value* curlCode = plist::find(result.error.userInfo, "NuvCurlCode");
    ASSERT_TRUE(curlCode && curlCode->integer());
    EXPECT_EQ(*curlCode->integer(), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(result.response.hasAnswer());
    EXPECT_TRUE(result.response.body.empty());

    // Stopping first makes the counters final before they are read.
    server.stop();
    EXPECT_GE(server.connectionCount(), 1u);  // the client did reach the server
    // Neither a completed handshake nor an answer is recorded, so the Authorization header never
    // left the client.
    EXPECT_EQ(server.handshakeCount(), 0u);
    EXPECT_EQ(server.answeredCount(), 0u);
}

// Each case must be refused before anything is sent: the server's request count stays zero across
// all of them. CR LF in a value would add a header line, and blanks in a name or method would
// change the request line.
TEST(CurlHttpClient, RefusesWhatCouldChangeTheRequest) {
    LoopbackHttpServer server([](const auto&) { return replyWith(200); });
    struct Case {
        std::string what;
        HttpRequest request;
        std::int64_t code;
    };
    HttpRequest injected = get(server.url());
    injected.headers.set("X-Value", "a\r\nX-Injected: 1");
    HttpRequest badName = get(server.url());
    badName.headers.set("Bad Name", "1");
    HttpRequest badMethod = get(server.url());
    badMethod.method = "GET /other";
    Case cases[] = {
        {"CR LF in a value", injected, URLErrorBadURL},
        {"blank in a name", badName, URLErrorBadURL},
        {"method with blanks", badMethod, URLErrorBadURL},
        {"file scheme", get("file:///etc/hostname"), URLErrorUnsupportedURL},
        {"ftp scheme", get("ftp://127.0.0.1/"), URLErrorUnsupportedURL},
    };
    for (const auto& c : cases) {
        Result result = run(c.request);
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << c.what;
        EXPECT_EQ(result.error.code, c.code) << c.what;
        EXPECT_TRUE(result.response.body.empty()) << c.what;
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// curlError is called directly with a curl code, a message prefix, a detail, an errno and the
// failing URL.
TEST(CurlHttpClient, CurlResultsTranslateToURLLoadingCodes) {
    struct Case {
        CURLcode curl;
        long osErrno;
        std::int64_t code;
    } cases[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, URLErrorTimedOut},
        {CURLE_COULDNT_RESOLVE_HOST, 0, URLErrorCannotFindHost},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, URLErrorCannotConnectToHost},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, URLErrorNotConnectedToInternet},
        {CURLE_RECV_ERROR, 0, URLErrorNetworkConnectionLost},
        {CURLE_GOT_NOTHING, 0, URLErrorNetworkConnectionLost},
        {CURLE_PEER_FAILED_VERIFICATION, 0, URLErrorServerCertificateUntrusted},
        {CURLE_SSL_CONNECT_ERROR, 0, URLErrorSecureConnectionFailed},
        {CURLE_URL_MALFORMAT, 0, URLErrorBadURL},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, URLErrorUnsupportedURL},
        {CURLE_OUT_OF_MEMORY, 0, URLErrorUnknown},
    };
    for (const auto& c : cases) {
        Error error = curlError(c.curl, "Fetching", "detail", c.osErrno, "https://x.test/");
        EXPECT_EQ(error.domain, kURLErrorDomain);
        EXPECT_EQ(error.code, c.code) << curl_easy_strerror(c.curl);
        // rfind at position 0 is a starts-with test: the message must begin with the prefix and ":
        // ".
        EXPECT_EQ(error.message.rfind("Fetching: ", 0), 0u);
        ASSERT_TRUE(plist::find(error.userInfo, "NSErrorFailingURLStringKey"));
        EXPECT_EQ(*plist::find(error.userInfo, "NSErrorFailingURLStringKey")->string(),
                  "https://x.test/");
    }
}

// Each raw answer checks one parsing rule. Only the final head after a 100 Continue is kept.
// Continuation lines are joined with single spaces. A value is trimmed at both ends but keeps its
// inner spacing. A missing space after the colon is accepted. Trailer fields stay out of the
// headers. An HTTP/1.0 body runs to the close without a Content-Length being invented.
TEST(CurlHttpClient, KeepsOnlyTheFinalHeadAndParsesItsFieldsLeniently) {
    struct Case {
        std::string what;
        std::string raw;
        long status;
        std::string body;
        HttpHeaders::Field expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"interim 100 Continue",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
         "HTTP/1.1 200 OK\r\nX-Final: 2\r\nContent-Length: 2\r\n\r\nok",
         200, "ok", {"X-Final", "2"}, {"X-Interim"}},
        {"folded field",
         "HTTP/1.1 200 OK\r\nX-Folded: first\r\n   second\r\n\tthird\r\nContent-Length: 2\r\n\r\nok",
         200, "ok", {"x-folded", "first second third"}, {"", "second", "third"}},
        {"odd spacing",
         "HTTP/1.1 200 OK\r\nX-Spaced:   a  b \t\r\nX-Tight:v\r\nContent-Length: 2\r\n\r\nok",
         200, "ok", {"X-Spaced", "a  b"}, {}},
        {"no space after the colon",
         "HTTP/1.1 404 Not Found\r\nX-Tight:v\r\nContent-Length: 0\r\n\r\n",
         404, "", {"X-Tight", "v"}, {}},
        {"chunked body with a trailer",
         "HTTP/1.1 200 OK\r\nX-Head: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         200, "hello world", {"X-Head", "h"}, {"X-Trailer"}},
        {"no length, ends at close",
         "HTTP/1.0 200 OK\r\nX-Head: h\r\n\r\nuntil the end",
         200, "until the end", {"X-Head", "h"}, {"Content-Length"}},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const auto&) { return rawReply(c.raw); });
        Result result = run(get(server.url()));
        ASSERT_EQ(result.outcome, HttpOutcome::Completed) << c.what << ": " << result.error.description();
        EXPECT_EQ(result.response.status, c.status) << c.what;
        EXPECT_EQ(result.response.body, c.body) << c.what;
        // Some expected names differ in case from the raw text, so this lookup also checks
        // case-insensitive matching.
        EXPECT_EQ(result.response.headers.value(c.expected.first), c.expected.second) << c.what;
        for (const auto& name : c.absent) {
            EXPECT_FALSE(result.response.headers.contains(name)) << c.what << ": " << name;
        }
    }
}

TEST(CurlHttpClient, BodiesTravelUnchangedWhateverTheirBytesAndSize) {
    // The explicit length keeps the embedded NULs, since a plain literal would stop at the first
    // one. The binary body is 8 + 3000 = 3008 bytes.
    std::string binary("\0a\0\r\n\xff\x00z", 8);
    binary += std::string(3000, '\0');
    std::string large(8 * 1024 * 1024, '\0');
    // Fills 8 MiB with a varying byte pattern, so lost or reordered data changes the content.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request& request) {
        // Requests other than /large get their own body echoed back.
        return replyWith(200, request.target == "/large" ? large : request.body);
    });
    for (const char* method : {"PUT", "POST", "PATCH"}) {
        HttpRequest request = get(server.url("/echo"));
        request.method = method;
        request.body = binary;
        // This wrong length must be replaced by the real one, so the server sees "3008".
        request.headers.set("Content-Length", "1");
        Result result = run(request);
        ASSERT_EQ(result.outcome, HttpOutcome::Completed) << method << result.error.description();
        EXPECT_EQ(result.response.body, binary) << method;
        auto received = server.requests().back();
        EXPECT_EQ(received.method, method);
        EXPECT_EQ(received.headers.value("Content-Length"), std::to_string(binary.size()));
        EXPECT_EQ(received.body, binary) << method;
    }

    std::int64_t lastReceived = 0;
    std::int64_t lastExpected = 0;
    HttpTransfer transfer;
    transfer.progress = [&](std::int64_t received, std::int64_t expected) {
        EXPECT_GE(received, lastReceived);
        lastReceived = received;
        lastExpected = expected;
    };
    Result result = run(get(server.url("/large")), transfer);
    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 8 MiB strings.
    EXPECT_TRUE(result.response.body == large);
    EXPECT_EQ(lastReceived, static_cast<std::int64_t>(large.size()));
    EXPECT_EQ(lastExpected, static_cast<std::int64_t>(large.size()));
}

// A HEAD answer yields its headers and an empty body, and the method reaches the server unchanged.
TEST(CurlHttpClient, HeadReturnsTheHeadWithoutABody) {
    LoopbackHttpServer server([](const auto&) { return replyWith(200, "", {{"X-Answer", "1"}}); });
    HttpRequest request = get(server.url("/thing"));
    request.method = "HEAD";
    Result result = run(request);

    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.response.headers.value("x-answer"), "1");
    EXPECT_TRUE(result.response.body.empty());
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// .invalid names never resolve, so any answer for them proves the proxy carried the request. A
// plain HTTP proxy receives the absolute URL as its target. For HTTPS the proxy answers CONNECT
// with 407, or with 200 followed by a close. Either way the request fails without taking the
// proxy's status or headers as the answer, and Authorization stays off the CONNECT.
TEST(CurlHttpClient, ProxyFromTheEnvironmentIsUsedAsCurlDoes) {
    LoopbackHttpServer proxy([](const LoopbackHttpServer::Request& request) {
        if (request.method != "CONNECT") return replyWith(200, "via proxy");
        if (request.target.starts_with("refused.invalid")) {
            return rawReply("HTTP/1.1 407 Proxy Authentication Required\r\nX-Proxy: 1\r\n"
                            "Content-Length: 0\r\n\r\n");
        }
        // The tunnel opens, then closes before any TLS handshake.
        return rawReply("HTTP/1.1 200 Connection established\r\nX-Proxy: 1\r\n\r\n");
    });
    LoopbackHttpServer origin([](const auto&) { return replyWith(200, "direct"); });
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());

    {
        ProxyEnvironment environment({{"http_proxy", proxyUrl}});
        Result result = run(get("http://nuv-test.invalid/path?q=1"));
        ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
        EXPECT_EQ(result.response.body, "via proxy");
        EXPECT_EQ(proxy.requests().at(0).target, "http://nuv-test.invalid/path?q=1");
    }
    {
        ProxyEnvironment environment({{"http_proxy", proxyUrl}, {"no_proxy", "127.0.0.1"}});
        Result result = run(get(origin.url()));
        EXPECT_EQ(result.response.body, "direct");
        // no_proxy sends the request direct, so the proxy's count stays at its single earlier
        // request.
        EXPECT_EQ(proxy.requestCount(), 1u);
    }
    // Through a tunnel, only the origin's answer counts: a proxy's reply to
    // CONNECT is never taken for it.
    for (const char* host : {"tunnel.invalid", "refused.invalid"}) {
        ProxyEnvironment environment({{"https_proxy", proxyUrl}});
        HttpRequest request = get(std::string("https://") + host + "/");
        request.headers.set("Authorization", "Bearer secret");
        Result result = run(request);
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << host;
        EXPECT_FALSE(result.response.hasAnswer()) << host << " " << result.response.status;
        EXPECT_TRUE(result.response.headers.empty()) << host;
        auto connect = proxy.requests().back();
        EXPECT_EQ(connect.method, "CONNECT") << host;
        EXPECT_FALSE(connect.headers.contains("Authorization")) << host;
    }
}

// Loopback hosts bypass the proxy whether no_proxy is empty or names something else. Other hosts
// still use the proxy.
TEST(CurlHttpClient, LoopbackHostsNeverGoThroughAProxy) {
    LoopbackHttpServer proxy([](const auto&) { return replyWith(200, "via proxy"); });
    LoopbackHttpServer origin([](const auto&) { return replyWith(200, "direct"); });
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string port = std::to_string(origin.port());
    for (const auto& noProxy : {std::string(), std::string("example.invalid")}) {
        ProxyEnvironment environment({{"http_proxy", proxyUrl}, {"no_proxy", noProxy}});
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            Result result = run(get("http://" + host + ":" + port + "/"));
            EXPECT_EQ(result.response.body, "direct") << host << " " << result.error.description();
        }
    }
    EXPECT_EQ(proxy.requestCount(), 0u);
    // Other hosts still use it, and the environment's exceptions still hold.
    ProxyEnvironment environment({{"http_proxy", proxyUrl}, {"no_proxy", "skip.invalid"}});
    EXPECT_EQ(run(get("http://other.invalid/")).response.body, "via proxy");
    // skip.invalid goes direct under no_proxy and fails, because the name does not resolve. The
    // proxy's count stays at one.
    EXPECT_EQ(run(get("http://skip.invalid/")).outcome, HttpOutcome::Failed);
    EXPECT_EQ(proxy.requestCount(), 1u);
    // "*" alone still means no proxy for any host.
    ProxyEnvironment none({{"http_proxy", proxyUrl}, {"no_proxy", "*"}});
    EXPECT_EQ(run(get("http://other.invalid/")).outcome, HttpOutcome::Failed);
    EXPECT_EQ(proxy.requestCount(), 1u);
}

// With gzip, the announced length would be the compressed size. The client therefore reports
// expected as 0, never a decoded count against an encoded total, and the last call is 100000 of 0.
TEST(CurlHttpClient, ProgressNeverSetsDecodedBytesAgainstAnEncodedLength) {
    const std::string text(100000, 'a');
    LoopbackHttpServer server([&](const auto&) {
        Reply reply = replyWith(200, text);
        reply.gzip = true;
        return reply;
    });
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    HttpTransfer transfer;
    transfer.progress = [&](std::int64_t received, std::int64_t expected) {
        progress.emplace_back(received, expected);
    };
    Result result = run(get(server.url()), transfer);

    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(result.response.headers.value("Content-Encoding"), "gzip");
    EXPECT_TRUE(result.response.body == text);
    EXPECT_EQ(result.response.expectedLength, 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{100000}, std::int64_t{0}));
    for (const auto& [received, expected] : progress) {
        EXPECT_TRUE(expected == 0 || received <= expected) << received << " of " << expected;
    }
}

}  // namespace
}  // namespace nuv
