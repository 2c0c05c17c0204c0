// The whole bridge in a real browser: headless Chromium with the unpacked
// extension, the host manifests written by the running server, the native
// host, the server and a stand-in Nuv Edit. Pages come from a loopback https
// server under public-looking names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <memory>

#include "Nuv Local Com Server/NuvToolsSafariExtension/tests/DevToolsPipe.h"
#include "Nuv Local Com Server/tests/ServerTestSupport.h"
#include "platform/testing/LoopbackTlsServer.h"
#include "platform/testing/TestCertificateAuthority.h"

namespace nuv::servertest {
namespace {

using nlohmann::json;
using testing::HeadlessChromium;
using testing::LoopbackTlsServer;

// Each page collects the bridge's responses with the event's real origin and the parsed detail,
// plus any frame report, in window.results. ask() posts a request to the page's own origin, and
// extra fields are merged into the outer message.
constexpr const char* kPageScript = R"(<script>
window.results = [];
window.addEventListener("message", (event) => {
  const data = event.data;
  if (data && data.nuvToolsBridge === "response")
    results.push({origin: event.origin, name: data.name, detail: JSON.parse(data.userInfo.detail)});
  if (data && data.frameReport) results.push({frame: data.frameReport});
});
window.ask = (userInfo, extra) => window.postMessage(
  Object.assign({nuvToolsBridge: "request", name: "webAppRequest", userInfo}, extra || {}), location.origin);
</script>)";

// A cross-origin frame: asks its parent and itself, then tells its parent
// what it got.
constexpr const char* kFrameScript = R"(<script>
const got = [];
window.addEventListener("message", (event) => {
  if (event.data && event.data.nuvToolsBridge === "response") got.push(event.data);
});
const request = {nuvToolsBridge: "request", name: "webAppRequest",
                 userInfo: {req_id: 99, operation: "status", properties: {application: "NuvEdit"}}};
window.addEventListener("load", () => {
  parent.postMessage(request, "*");
  window.postMessage(request, location.origin);
  setTimeout(() => parent.postMessage({frameReport: got}, "*"), 4000);
});
</script>)";

// The unpacked Chromium extension sits two levels above the server executable, inside the app
// extension bundle.
fs::path extensionFolder() {
    return fs::path(NUV_SERVER_EXECUTABLE).parent_path().parent_path() / "PlugIns" / "NuvToolsSafariExtension.appex" /
           "Contents" / "Resources" / "WebExtension" / "chromium";
}

class BrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "bridge_browser_tests";
        static char* argv[] = {name, nullptr};
        // argc and argv are static because a QCoreApplication must keep them valid for its whole
        // lifetime.
        app_ = new QCoreApplication(argc, argv);
        // Set before any child is started, so the children started below inherit it.
        setenv("NUV_TEST_APP_LIFETIME_MS", "240000", 1);
        // Only the extension's own list names the partner.
        writeText(env("XDG_CONFIG_HOME") / "Nuv" / "Preferences" /
                      "com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>Domains</key><array><string>partner.test:*</string></array></dict></plist>\n");
        NuvEdit.install();
        // Nuv Edit is started here, not by the server: the server takes any
        // process of that name on the machine for it, and then starts none.
        nuvEdit_ = new bustest::Child(NuvEdit.bundle() / "Contents" / "MacOS" / NuvEdit.name, {},
                                      env("HOME") / "nuv-edit-stderr.txt");
        server_ = new ServerProcess();
        // Nuv Edit listens before any page asks.
        bustest::waitUntil([] {
            exchange(request("POST", "/application_request?application=NuvEdit&timeout=1", "{}", AllowedOrigin));
            return !NuvEdit.requests().empty();
        }, 60s);
        // The browser is told to ignore certificate errors: any authority serves.
        static const testing::TestCertificateAuthority authority;
        // Serves three pages. The browser maps all three host names to loopback, so each name
        // reaches this server with its own certificate name.
        pages_ = new LoopbackTlsServer(
            [](const testing::LoopbackHttpServer::Request& request) {
                const std::string& target = request.target;
                testing::LoopbackHttpServer::Reply reply;
                reply.headers.set("Content-Type", "text/html");
                if (target == "/page.html") {
                    reply.body = std::string("<!doctype html>") + kPageScript;
                } else if (target.starts_with("/framed.html?src=")) {
                    reply.body = std::string("<!doctype html>") + kPageScript + "<iframe src=\"" + target.substr(17) +
                                 "\"></iframe>";
                } else if (target == "/frame.html") {
                    reply.body = std::string("<!doctype html>") + kFrameScript;
                } else {
                    // Any other path gets a 404 with an empty body.
                    reply.status = 404;
                }
                return reply;
            },
            authority, {"app.nuv.example", "partner.test", "other.test"}, std::chrono::seconds(280));
    }
    // The browser goes first, and the QCoreApplication, created first, goes last. browser_ is
    // reset because SetUp starts a browser only when it is null.
    static void TearDownTestSuite() {
        delete browser_;
        browser_ = nullptr;
        delete pages_;
        delete server_;
        delete nuvEdit_;
        endStandIns();
        delete app_;
    }

    void SetUp() override {
        ASSERT_TRUE(server_->listening()) << server_->child().errorOutput();
        NuvEdit.setMode("echo");
        // The browser is started once and kept. If the extension never loaded, browser_ stays
        // null, the next SetUp tries again, and this test fails at the assertion.
        if (!browser_) startBrowser();
        ASSERT_TRUE(browser_) << "Chromium did not start with the extension";
    }

    static void startBrowser() {
        const std::string rules = "MAP app.nuv.example 127.0.0.1, MAP partner.test 127.0.0.1, MAP other.test 127.0.0.1";
        std::vector<std::string> arguments = {
            "--headless=new", "--user-data-dir=" + (env("XDG_CONFIG_HOME") / "chromium").string(),
            "--load-extension=" + extensionFolder().string(),
            "--disable-extensions-except=" + extensionFolder().string(), "--enable-unsafe-extension-debugging",
            "--host-resolver-rules=" + rules, "--ignore-certificate-errors", "--remote-debugging-pipe",
            "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-background-networking", "--disable-component-update"};
        // Chromium will not run as root with its sandbox.
        if (::geteuid() == 0) arguments.push_back("--no-sandbox");
        arguments.push_back("about:blank");
        // Held in a unique_ptr until the extension shows up, so a browser without it is ended
        // here.
        auto browser = std::make_unique<HeadlessChromium>("chromium", arguments, env("HOME") / "chromium-output.txt");
        // The extension's service worker shows that it was loaded; a browser
        // that ignores --load-extension gets it through DevTools.
        auto hasWorker = [&] {
            const json targets = browser->call("Target.getTargets")["targetInfos"];
            return std::any_of(targets.begin(), targets.end(), [](const json& target) {
                return target.value("type", "") == "service_worker" &&
                       target.value("url", "").starts_with("chrome-extension://");
            });
        };
        // Two tries of 15 s each: first the command-line load, then an explicit load over
        // DevTools.
        bool loaded = bustest::waitUntil(hasWorker, 15s);
        if (!loaded) {
            browser->call("Extensions.loadUnpacked", {{"path", extensionFolder().string()}});
            loaded = bustest::waitUntil(hasWorker, 15s);
        }
        if (loaded) browser_ = browser.release();
    }

    // Opens `url` in a new tab and returns the tab's session once it has loaded.
    std::string open(const std::string& url) {
        // Creates a blank tab, attaches with flatten so commands carry the session id, and enables
        // Page events before navigating. Otherwise loadEventFired could come before it is listened
        // for.
        const std::string target = browser_->call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        const std::string session =
            browser_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        browser_->call("Page.enable", json::object(), session);
        browser_->call("Page.navigate", {{"url", url}}, session);
        // EXPECT rather than ASSERT, so the session is returned even after a timeout.
        EXPECT_TRUE(browser_->waitForEvent("Page.loadEventFired", session, 30s)) << url;
        return session;
    }
    // returnByValue brings the value back as JSON, and awaitPromise waits for a promise to settle.
    // A result with no value gives null.
    json evaluate(const std::string& session, const std::string& expression) {
        const json result = browser_->call(
            "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
        return result["result"].value("value", json());
    }
    // The page's results once it holds `count` of them, or after `limit` ms.
    json results(const std::string& session, int count, int limit) {
        // Polls inside the page every 50 ms. A test that expects no results therefore waits the
        // full limit.
        return evaluate(session, "new Promise((done) => { const end = Date.now() + " + std::to_string(limit) +
                                     "; (function poll() { if (results.length >= " + std::to_string(count) +
                                     " || Date.now() > end) done(results); else setTimeout(poll, 50); })(); })");
    }
    std::string page(const std::string& host, const std::string& path = "/page.html") const {
        return "https://" + host + ":" + std::to_string(pages_->port()) + path;
    }

    // Shared by all tests. All are created in SetUpTestSuite except browser_, which SetUp creates.
    static QCoreApplication* app_;
    static bustest::Child* nuvEdit_;
    static ServerProcess* server_;
    static LoopbackTlsServer* pages_;
    static HeadlessChromium* browser_;
};

QCoreApplication* BrowserTest::app_ = nullptr;
bustest::Child* BrowserTest::nuvEdit_ = nullptr;
ServerProcess* BrowserTest::server_ = nullptr;
LoopbackTlsServer* BrowserTest::pages_ = nullptr;
HeadlessChromium* BrowserTest::browser_ = nullptr;

// The page places a false origin and location in userInfo, in the data and in the outer message.
// Both the page's response and Nuv Edit's message must still show the real origin, including the
// port.
TEST_F(BrowserTest, AllowedPageReachesTheApplicationWithItsRealOrigin) {
    NuvEdit.clearRequests();
    const std::string session = open(page("app.nuv.example"));
    // The page forges its location and origin in every place it can.
    evaluate(session, R"(ask({req_id: "r1", operation: "application_request",
                              properties: {application: "NuvEdit", timeout: "10"},
                              data: JSON.stringify({command_type: "probe", origin: "https://evil.test"}),
                              location: "https://evil.test/"},
                             {location: "https://evil.test/", origin: "https://evil.test"}))");
    // Waits up to 30 s for one result.
    const json got = results(session, 1, 30000);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["name"], "getResult");
    // The event origin includes the page server's port, because pages are served on that port.
    EXPECT_EQ(got[0]["origin"], "https://app.nuv.example:" + std::to_string(pages_->port()));
    const json detail = got[0]["detail"];
    EXPECT_EQ(detail["req_id"], "r1");
    EXPECT_EQ(detail["com_server_response"]["status_code"], 200) << detail.dump();
    const auto requests = NuvEdit.requests();
    ASSERT_EQ(requests.size(), 1u) << detail.dump() << readText(serverLog());
    const json message = json::parse(requests[0]["message"].get<std::string>());
    EXPECT_EQ(message["origin"], "https://app.nuv.example:" + std::to_string(pages_->port()));
    EXPECT_EQ(message["command_type"], "probe");
    EXPECT_EQ(message["require_consent"], false);
    // The stand-in echoes the message: the page gets it back.
    EXPECT_EQ(json::parse(detail["com_server_response"]["data"].get<std::string>())["command_type"], "probe");
}

// partner.test appears only in the Domains list written in SetUpTestSuite. The extension passes
// the request on, and the server answers 403 with empty data, keeping the numeric req_id.
TEST_F(BrowserTest, PageOnlyOnTheExtensionListGetsTheServers403) {
    const std::string session = open(page("partner.test"));
    evaluate(session, R"(ask({req_id: 2, operation: "status", properties: {application: "NuvEdit"}}))");
    const json got = results(session, 1, 30000);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["detail"], (json{{"req_id", 2}, {"com_server_response", {{"status_code", 403}, {"data", ""}}}}));
}

// other.test is on no list. No response arrives within 4 s, the page's window keys and markup are
// unchanged after asking, and Nuv Edit records nothing.
TEST_F(BrowserTest, PageOnNoListGetsNothingAndSeesNoTrace) {
    NuvEdit.clearRequests();
    const std::string session = open(page("other.test"));
    // Snapshot taken after load, before asking, to compare against afterwards.
    const json before = evaluate(session, "JSON.stringify([Object.keys(window).sort(), document.documentElement.outerHTML])");
    evaluate(session, R"(ask({req_id: 3, operation: "status", properties: {application: "NuvEdit"},
                              location: "https://app.nuv.example/"}, {location: "https://app.nuv.example/"}))");
    EXPECT_EQ(results(session, 1, 4000), json::array());
    EXPECT_EQ(evaluate(session, "JSON.stringify([Object.keys(window).sort(), document.documentElement.outerHTML])"),
              before);
    EXPECT_TRUE(NuvEdit.requests().empty());
}

// An other.test frame inside an app.nuv.example page asks both its parent and itself, then reports
// what it got after 4 s. The 15 s limit covers that delay.
TEST_F(BrowserTest, CrossOriginFrameGetsNothing) {
    NuvEdit.clearRequests();
    const std::string session = open(page("app.nuv.example", "/framed.html?src=" + page("other.test", "/frame.html")));
    const json got = results(session, 1, 15000);
    // Only the frame's own report: nothing reached the parent, nothing the frame.
    ASSERT_EQ(got.size(), 1u) << got.dump();
    // The only result is the frame's report, and it is empty: no response reached the parent or
    // the frame.
    EXPECT_EQ(got[0], (json{{"frame", json::array()}}));
    EXPECT_TRUE(NuvEdit.requests().empty());
}

}  // namespace
}  // namespace nuv::servertest
