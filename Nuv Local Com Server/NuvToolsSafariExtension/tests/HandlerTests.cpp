// The bridge's handler over a fake HTTP client: which page messages reach the
// server, as which request, and what the page gets back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "Nuv Local Com Server/NuvToolsSafariExtension/SafariExtensionHandler.h"
#include "logging/LogFacility.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/XdgFolders.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using nlohmann::json;

// Page double that reports a fixed location and records each message dispatched to it, in order. A
// detail longer than limit_ is turned down: the call returns false and nothing is recorded. This
// lets a test stand for a page that cannot take a large reply.
class RecordingPage final : public SafariExtensionPage {
public:
    // The default limit of SIZE_MAX means no detail is ever turned down. A std::nullopt location
    // is a page with no known URL, which the table expects to be refused.
    explicit RecordingPage(std::optional<std::string> location, std::size_t limit = SIZE_MAX)
        : location_(std::move(location)), limit_(limit) {}
    std::optional<std::string> location() const override { return location_; }
    bool dispatchMessageToScript(const std::string& name, const std::string& detail) override {
        // The check is strictly greater-than, so a detail of exactly limit_ bytes is still taken.
        // For example, with limit 1000 a 5000-byte reply is refused.
        if (detail.size() > limit_) return false;
        messages.emplace_back(name, detail);
        return true;
    }
    // Each entry is (message name, detail text). The field is public so that reply() and the tests
    // can read it directly.
    std::vector<std::pair<std::string, std::string>> messages;

private:
    std::optional<std::string> location_;
    std::size_t limit_;
};

// What a port does with a request.
enum class Port { Refuses, Answers, FailsAfterHead };

// Per-case behaviour of the loopback server. It sets what each of the two ports does, the status
// and body they answer with, and whether each port's listener belongs to this user. The defaults
// answer 200 with {"ok":true} on both ports, both owned. Rows like {Port::Refuses, Port::Answers}
// fill the fields by position, so the field order matters.
struct Server {
    Port primary = Port::Answers;
    Port secondary = Port::Answers;
    long status = 200;
    std::string body = R"({"ok":true})";
    bool primaryIsOurs = true;  // the listener belongs to this user
    bool secondaryIsOurs = true;
};

// Builds the ListenerCheck the handler asks for each port: 17223 maps to primaryIsOurs and any
// other port to secondaryIsOurs. The server is captured by value, so temporaries such as
// listeners({}) stay valid inside the lambda.
SafariExtensionHandler::ListenerCheck listeners(const Server& server) {
    return [server](std::uint16_t port) { return port == 17223 ? server.primaryIsOurs : server.secondaryIsOurs; };
}

// Each test starts from a freshly configured Platform. http_ is a FakeHttpClient whose behaviour
// is set per case through serve().
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override { useExtension("com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension"); }
    // The log is flushed before its sinks are removed, so captured lines are delivered first. The
    // metrics queue is drained before Platform::reset, so a refusal still being recorded does not
    // run against a reset platform.
    void TearDown() override {
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
        NUVMetricsQueue::waitUntilIdle();  // refusals are recorded on their own thread
        Platform::reset();
    }
    // Reconfigures the Platform as the extension with this bundle identifier. It is called by
    // SetUp and again for each identifier in the extension-list test. Draining the metrics queue
    // first keeps a refusal pending from the earlier setup out of the new setup.
    void useExtension(const std::string& identifier) {
        NUVMetricsQueue::waitUntilIdle();
        Platform::reset();
        // Refusals are recorded in the metrics store of the sandbox's folders.
        Platform::setFolders(std::make_shared<XdgFolders>());
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        // Preferences are held in memory, so "Domains" lists written by a test vanish at the next
        // reset.
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        // The bundle identifier decides whose "Domains" list the handler reads. The two versions
        // show up in the init log line as "version=3.1 (3.1.7)".
        Platform::setMainBundle(Bundle("/tmp/X.appex", {{"CFBundleIdentifier", identifier},
                                                         {"CFBundleShortVersionString", "3.1"},
                                                         {"CFBundleVersion", "3.1.7"}}));
        // Built-in allowed suffixes. In the table, app.nuv.example is relayed, while the bare
        // nuv.example and app.nuv.example.evil.test are refused.
        Platform::setDeployment(Deployment(plist::Dictionary{
            {"ServiceDomainSuffixes", plist::Array{".nuv.example", ".nuvcloud.example"}}}));
    }
    // Installs the client's handler for one case, choosing the port behaviour by URL. A Refuses
    // port fails before any response field is set. A FailsAfterHead port fills in status and body
    // first and then fails; the table expects that outcome to be neither retried nor passed to the
    // page.
    void serve(const Server& server) {
        http_.setHandler([server](const HttpRequest& request, HttpResponse& response, const HttpTransfer&,
                                  Error* error) {
            // The trailing slash keeps the match to port 17223 exactly. Every other URL, in
            // practice 17224, gets the secondary behaviour.
            const Port port = request.url.starts_with("http://127.0.0.1:17223/") ? server.primary : server.secondary;
            if (port == Port::Refuses) {
                // The error out-parameter may be null, so it is only written when given.
                if (error) *error = Error("NSURLErrorDomain", -1004, "Could not connect to the server.");
                return HttpOutcome::Failed;
            }
            response.status = server.status;
            response.body = server.body;
            if (port == Port::FailsAfterHead) {
                if (error) *error = Error("NSURLErrorDomain", -1005, "The network connection was lost.");
                return HttpOutcome::Failed;
            }
            return HttpOutcome::Completed;
        });
    }
    // The one reply the page got, read back as JSON; nothing when none came.
    static std::optional<json> reply(const RecordingPage& page) {
        if (page.messages.empty()) return std::nullopt;
        // More than one message, or one under another name, fails the test. The first message is
        // still parsed and returned so the caller's comparison also reports.
        EXPECT_EQ(page.messages.size(), 1u);
        EXPECT_EQ(page.messages[0].first, "getResult");
        return json::parse(page.messages[0].second);
    }

    // One client is shared by all cases of a test and its requests() keeps accumulating. Each case
    // therefore notes the count first and looks only at newer entries.
    testing::FakeHttpClient http_;
};

// One row of the message table. It holds the page's location, the message name and userInfo, the
// server's behaviour, the URLs expected to be requested, and the expected reply.
struct Case {
    const char* what;
    std::optional<std::string> location;
    std::string name;
    json userInfo;
    Server server;
    std::vector<std::string> urls;   // the requests made, in order
    std::optional<json> answer;      // the page's reply; nothing when none
};

// Expected reply for the default Server. req_id is echoed, and the server's status and body go
// under com_server_response, with the body kept as text rather than parsed.
const json kServerAnswer = {{"req_id", 7}, {"com_server_response", {{"status_code", 200}, {"data", R"({"ok":true})"}}}};

// Three groups of rows. Refused pages get neither a request nor a reply. Malformed messages get no
// request and a reply holding only req_id, or an empty object when there is no req_id or userInfo
// is not an object. The port rows show 17224 is tried only after 17223 fails to connect.
TEST_F(HandlerTest, TableOfMessages) {
    const std::string page = "https://app.nuv.example/files/1?view=2#top";
    const json status = {{"req_id", 7}, {"operation", "status"}, {"properties", {{"application", "NuvEdit"}}}};
    // String properties become the query on the operation's path, so status with application
    // NuvEdit requests /status?application=NuvEdit.
    const std::string statusUrl = "http://127.0.0.1:17223/status?application=NuvEdit";
    const std::string retryUrl = "http://127.0.0.1:17224/status?application=NuvEdit";
    // A location placed inside userInfo is ignored; only the page's own location counts. A port
    // whose listener is another user's is skipped without a request, so "17223 of another user"
    // asks only 17224. Invalid UTF-8 in the body reaches the page as U+FFFD.
    const Case cases[] = {
        {"allowed page", page, "webAppRequest", status, {}, {statusUrl}, kServerAnswer},
        {"origin only", "https://app.nuv.example", "webAppRequest", status, {}, {statusUrl}, kServerAnswer},
        // Refusals: no request, no reply.
        {"no location", std::nullopt, "webAppRequest", status, {}, {}, std::nullopt},
        {"plain http", "http://app.nuv.example/", "webAppRequest", status, {}, {}, std::nullopt},
        {"other site", "https://evil.test/", "webAppRequest", status, {}, {}, std::nullopt},
        {"bare domain", "https://nuv.example/", "webAppRequest", status, {}, {}, std::nullopt},
        {"not a URL", "javascript:alert(1)", "webAppRequest", status, {}, {}, std::nullopt},
        {"forged location in userInfo", "https://evil.test/", "webAppRequest",
         json{{"req_id", 7}, {"operation", "status"}, {"location", page}}, {}, {}, std::nullopt},
        {"other message name", page, "somethingElse", status, {}, {}, std::nullopt},
        // Failure table.
        {"no req_id", page, "webAppRequest", json{{"operation", "status"}}, {}, {}, json::object()},
        {"userInfo not an object", page, "webAppRequest", json(), {}, {}, json::object()},
        {"no operation", page, "webAppRequest", json{{"req_id", "a"}}, {}, {}, json{{"req_id", "a"}}},
        {"unknown operation", page, "webAppRequest", json{{"req_id", 1}, {"operation", "delete"}}, {}, {},
         json{{"req_id", 1}}},
        {"operation not a text", page, "webAppRequest", json{{"req_id", 1}, {"operation", 5}}, {}, {},
         json{{"req_id", 1}}},
        {"req_id of any JSON", page, "webAppRequest",
         json{{"req_id", {{"n", {1, 2}}}}, {"operation", "nope"}}, {}, {}, json{{"req_id", {{"n", {1, 2}}}}}},
        // Ports.
        {"second port", page, "webAppRequest", status, {Port::Refuses, Port::Answers}, {statusUrl, retryUrl},
         kServerAnswer},
        {"no server", page, "webAppRequest", status, {Port::Refuses, Port::Refuses}, {statusUrl, retryUrl},
         json{{"req_id", 7}}},
        {"lost after the head: never resent", page, "webAppRequest", status, {Port::FailsAfterHead}, {statusUrl},
         json{{"req_id", 7}}},
        {"403 passes through", page, "webAppRequest", status, {Port::Answers, Port::Answers, 403, ""}, {statusUrl},
         json{{"req_id", 7}, {"com_server_response", {{"status_code", 403}, {"data", ""}}}}},
        {"500 is not retried", page, "webAppRequest", status, {Port::Answers, Port::Answers, 500, "x"}, {statusUrl},
         json{{"req_id", 7}, {"com_server_response", {{"status_code", 500}, {"data", "x"}}}}},
        // Another user's listener never gets the request.
        {"17223 of another user", page, "webAppRequest", status,
         {Port::Answers, Port::Answers, 200, R"({"ok":true})", false, true}, {retryUrl}, kServerAnswer},
        {"both of another user", page, "webAppRequest", status,
         {Port::Answers, Port::Answers, 200, R"({"ok":true})", false, false}, {}, json{{"req_id", 7}}},
        {"invalid UTF-8", page, "webAppRequest", status, {Port::Answers, Port::Answers, 200, "a\xFF" "b\xC3"},
         {statusUrl}, json{{"req_id", 7}, {"com_server_response", {{"status_code", 200}, {"data", "a\uFFFDb\uFFFD"}}}}},
    };
    // Each case gets a new handler and page. serve() replaces the client's handler, so one case's
    // server behaviour never carries into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.server);
        const std::size_t before = http_.requests().size();
        SafariExtensionHandler handler(http_, listeners(c.server));
        RecordingPage recording(c.location);
        handler.messageReceivedWithName(c.name, recording, c.userInfo);
        const auto requests = http_.requests();
        std::vector<std::string> urls;
        // Only requests made by this case, in the order the handler sent them.
        for (std::size_t i = before; i < requests.size(); ++i) urls.push_back(requests[i].url);
        EXPECT_EQ(urls, c.urls);
        // reply() yields nullopt when the page got nothing, which matches the refusal rows'
        // expected answer.
        EXPECT_EQ(reply(recording), c.answer);
    }
}

// Checks the request built for each userInfo from a page on port 8443. The method comes from the
// operation and the query from the string properties. data becomes the body only when it is a
// string, and the status (GET) row sends no body even with data. The Origin header is the page's
// scheme, host and port.
TEST_F(HandlerTest, RequestMethodOriginBodyAndQuery) {
    serve({});
    // Both ports are owned and 17223 answers, so each case should make exactly one request.
    SafariExtensionHandler handler(http_, listeners({}));
    struct RequestCase {
        json userInfo;
        std::string method, url, body;
    };
    // The last row puts CR, LF and a request line in a property value: they are percent-escaped so
    // they cannot break the request line. é goes out as its UTF-8 bytes %C3%A9.
    const RequestCase cases[] = {
        {{{"req_id", 1}, {"operation", "application_request"}, {"data", R"({"command_type":"x"})"},
          {"properties", {{"application", "NuvEdit"}, {"timeout", "10"}}}},
         "POST", "http://127.0.0.1:17223/application_request?application=NuvEdit&timeout=10", R"({"command_type":"x"})"},
        {{{"req_id", 1}, {"operation", "application_command"}, {"data", 12}}, "POST",
         "http://127.0.0.1:17223/application_command", ""},  // data that is not a text counts as absent
        {{{"req_id", 1}, {"operation", "identity_parameters"}, {"data", "d"}, {"properties", "a=1"}}, "POST",
         "http://127.0.0.1:17223/identity_parameters", "d"},  // properties that are not an object: none
        {{{"req_id", 1}, {"operation", "status"}, {"data", "ignored"}, {"properties", {{"a", "1"}, {"b", 2}}}},
         "GET", "http://127.0.0.1:17223/status?a=1", ""},
        // Unsafe bytes are escaped; "&", "=", "?", "%" and "+" stay.
        {{{"req_id", 1}, {"operation", "status"}, {"properties", {{"k", "a b\r\nGET /x HTTP/1.1\"#<>\\^`{|}\x7F\u00e9&=?%+"}}}},
         "GET",
         "http://127.0.0.1:17223/status?k=a%20b%0D%0AGET%20/x%20HTTP/1.1%22%23%3C%3E%5C%5E%60%7B%7C%7D%7F%C3%A9&=?%+",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = http_.requests().size();
        RecordingPage page("https://app.nuv.example:8443/x");
        handler.messageReceivedWithName("webAppRequest", page, c.userInfo);
        const auto requests = http_.requests();
        // ASSERT rather than EXPECT, because requests.back() would otherwise describe an earlier
        // case's request.
        ASSERT_EQ(requests.size(), before + 1);
        const HttpRequest& request = requests.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.body, c.body);
        // The page URL's port is kept and its path /x is dropped.
        EXPECT_EQ(request.headers.value("Origin"), "https://app.nuv.example:8443");
    }
}

// Calls the two static helpers directly. parseProperties keeps only string values, joins them with
// "&" after "?", and leaves them unescaped: "x y" keeps its space. An empty object or a non-object
// gives "". The operation lookup is case-sensitive, and a non-string gives nullopt.
TEST_F(HandlerTest, ParsePropertiesAndMethods) {
    EXPECT_EQ(SafariExtensionHandler::parseProperties({{"a", "1"}, {"b", 2}}), "?a=1");
    EXPECT_EQ(SafariExtensionHandler::parseProperties({{"a", "x y"}, {"c", "3"}}), "?a=x y&c=3");
    EXPECT_EQ(SafariExtensionHandler::parseProperties(json::object()), "");
    EXPECT_EQ(SafariExtensionHandler::parseProperties(json::array({"a"})), "");
    EXPECT_EQ(SafariExtensionHandler::getHttpMethodFromOperation("status"), "GET");
    for (const char* post : {"application_request", "application_command", "identity_parameters"})
        EXPECT_EQ(SafariExtensionHandler::getHttpMethodFromOperation(post), "POST");
    EXPECT_EQ(SafariExtensionHandler::getHttpMethodFromOperation("Status"), std::nullopt);
    EXPECT_EQ(SafariExtensionHandler::getHttpMethodFromOperation(json()), std::nullopt);
}

// The full reply, with a 5000-byte data field, is over the page's 1000-byte limit and is turned
// down unrecorded. The only recorded message is therefore the fallback holding just req_id 3.
TEST_F(HandlerTest, AnswerTooLargeForThePageBecomesTheEmptyResponseWithRequestId) {
    serve({Port::Answers, Port::Answers, 200, std::string(5000, 'x')});
    SafariExtensionHandler handler(http_, listeners({}));
    RecordingPage page("https://app.nuv.example/", 1000);
    handler.messageReceivedWithName("webAppRequest", page, {{"req_id", 3}, {"operation", "status"}});
    EXPECT_EQ(reply(page), (json{{"req_id", 3}}));
}

// Each extension reads its own "Domains"; the built-in suffixes hold for both.
TEST_F(HandlerTest, ExtensionListAgainstBuiltInSuffixesForBothExtensions) {
    // Each identifier is configured in turn. Its "Domains" list is written to that extension's own
    // preferences by UserDefaults::standard().
    for (const char* identifier :
         {"com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension", "com.Nuv.NuvToolsPendra.PendraExtension"}) {
        SCOPED_TRACE(identifier);
        useExtension(identifier);
        // "*.partner.test" matches subdomains only, so partner.test itself is refused.
        // "tools.other.test:8443" matches only on that port. A plain http page is refused even
        // when its host is listed.
        UserDefaults::standard().set("Domains", plist::Array{"*.partner.test", "tools.other.test:8443"});
        serve({});
        SafariExtensionHandler handler(http_, listeners({}));
        const struct {
            const char* location;
            bool relayed;
        } cases[] = {
            {"https://app.nuv.example/", true},        {"https://x.nuvcloud.example:9/", true},
            {"https://app.partner.test/p", true},      {"https://partner.test/", false},
            {"https://tools.other.test:8443/", true},  {"https://tools.other.test/", false},
            {"http://app.partner.test/", false},       {"https://app.nuv.example.evil.test/", false},
        };
        for (const auto& c : cases) {
            const std::size_t before = http_.requests().size();
            RecordingPage page(c.location);
            handler.messageReceivedWithName("webAppRequest", page, {{"req_id", 1}, {"operation", "status"}});
            // A relayed location produces exactly one request and one reply; a refused one
            // produces neither.
            EXPECT_EQ(http_.requests().size() - before, c.relayed ? 1u : 0u) << c.location;
            EXPECT_EQ(page.messages.size(), c.relayed ? 1u : 0u) << c.location;
        }
        // The other extension's list does not count.
        UserDefaults(Platform::preferences(), "com.nuv.Nuv-Local-Com-Server").set("Domains", plist::Array{"*.srv.test"});
        RecordingPage page("https://a.srv.test/");
        handler.messageReceivedWithName("webAppRequest", page, {{"req_id", 1}, {"operation", "status"}});
        EXPECT_TRUE(page.messages.empty());
    }
}

// Both ports refuse, so one message logs the first attempt, the retry on 17224 and the "might not
// be running" line. The test also checks that the toolbar item is enabled with an empty badge, and
// that the popover is the shared controller.
TEST_F(HandlerTest, LogLinesAndToolbar) {
    auto sink = std::make_shared<testing::CapturingSink>();
    // The sink is added before the handler is built, so the "Initialized" line from its
    // construction is captured.
    LogFacility::shared().addSink(sink);
    serve({Port::Refuses, Port::Refuses});
    SafariExtensionHandler handler(http_, listeners({}));
    RecordingPage page("https://app.nuv.example/doc");
    handler.messageReceivedWithName("webAppRequest", page, {{"req_id", 9}, {"operation", "status"}});
    handler.toolbarItemClickedInWindow();
    bool enabled = false;
    // A non-empty start value shows that the callback really ran and set the badge to "".
    std::string badge = "unset";
    handler.validateToolbarItemInWindow([&](bool e, const std::string& b) {
        enabled = e;
        badge = b;
    });
    EXPECT_TRUE(enabled);
    EXPECT_EQ(badge, "");
    // Compares addresses: the handler hands out the single shared instance.
    EXPECT_EQ(&handler.popoverViewController(), &SafariExtensionViewController::sharedController());
    // Flushing makes every line logged so far reach the sink before texts() is read.
    LogFacility::shared().flush();
    using ::testing::Contains;
    using ::testing::HasSubstr;
    const auto texts = sink->texts();
    EXPECT_THAT(texts, Contains(HasSubstr("[SafariExtensionHandler init] - Initialized. pid=")));
    EXPECT_THAT(texts, Contains(HasSubstr("bundleId=com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension "
                                          "version=3.1 (3.1.7)")));
    EXPECT_THAT(texts, Contains("[SafariExtensionHandler messageReceivedWithName] - The extension received a message "
                                "(webAppRequest) from a script injected into host (app.nuv.example)"));
    EXPECT_THAT(texts, Contains("[SafariExtensionHandler messageReceivedWithName] - GET Request operation=status"));
    EXPECT_THAT(texts, Contains(HasSubstr("Attempting request on another port")));
    EXPECT_THAT(texts, Contains("[SafariExtensionHandler messageReceivedWithName] - GET Request operation=status "
                                "(retry port=17224)"));
    EXPECT_THAT(texts, Contains(HasSubstr("Local Com Server might not be running")));
    EXPECT_THAT(texts, Contains("[SafariExtensionHandler toolbarItemClickedInWindow] - Toolbar item clicked"));
}

}  // namespace
}  // namespace nuv
