// The cloud client's blocking helpers on the HTTP client port, against one
// loopback peer: statuses, sized, chunked and slow bodies, redirects toward a
// foreign and a configured target, a closed port; the download, the shell
// command, the request description and the user agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVURLUtils.h"
#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

// Reads the file as raw bytes into one string, so the download tests can compare the target's
// whole content, binary or not.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A closed port on loopback: one a listener had and gave back.
std::string closedPortUrl() {
    // listenOnLoopback writes the port it bound into port; closing the returned socket frees that
    // port, so a later connect finds no listener, which the closed-port test expects to be
    // URLErrorCannotConnectToHost.
    std::uint16_t port = 0;
    ::close(testing::listenOnLoopback(port));
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

class CloudCommon : public ::testing::Test {
protected:
    // The configured service lies on `service`; `other` is a foreign host.
    NUVAppConfig config() {
        plist::Dictionary dict{{"contentBaseURL", service.url("/2.0/")},
                               {"connectivityCheckURL", service.url("/ping")}};
        // An empty uploadBase leaves the key out entirely, so other stays a foreign host by
        // default.
        if (!uploadBase.empty()) dict["uploadBaseURL"] = uploadBase;
        plist::Dictionary deployment{{"ServiceDomainSuffixes", plist::Array{".nuv.example"}}};
        return NUVAppConfig(dict, Deployment(deployment));
    }
    // Carries both authorisation fields and a User-Agent, so the redirect tests can check which of
    // the three reach each peer: the first two only toward trusted targets, the User-Agent
    // everywhere.
    HttpRequest authorised(const std::string& url) {
        HttpRequest request;
        request.url = url;
        request.headers.set("Authorization", "Bearer s3cret-access-token");
        request.headers.set("NuvApi", "shared_access_code=s3cret-code");
        request.headers.set("User-Agent", "Nuv Edit/1.0;Darwin/12;unknown/x86_64");
        return request;
    }
    std::shared_ptr<HttpClient> client = makeDefaultHttpClient();
    // Answers with a default Reply until a test installs its own handler with setHandler.
    LoopbackHttpServer service{[](const auto&) { return Reply{}; }};
    // A 200 with the body foreign, so a test can tell from the returned body that a redirect
    // reached this host.
    LoopbackHttpServer other{[](const auto&) { return Reply{200, {}, "foreign"}; }};
    std::string uploadBase;
};

// The cases cover sized and chunked bodies, empty ones, and one with neither a length nor
// chunking, whose end is only the peer closing the connection; each must come back whole with its
// status and header and error code 0, since an HTTP error status is no transport failure.
TEST_F(CloudCommon, ReturnsTheBodyWhateverTheStatus) {
    struct Case {
        long status;
        bool announceLength, chunked;
        std::string body;
    } cases[] = {
        {200, true, false, R"({"id":"1"})"},  {201, false, true, std::string(70000, 'c')},
        {204, true, false, ""},               {404, true, false, R"({"code":"not_found"})"},
        {500, false, false, "closed by peer"}, {503, true, true, "busy"},
        {429, true, false, ""},
    };
    const NUVAppConfig configuration = config();
    for (const Case& c : cases) {
        // The handler captures c by reference and is replaced before each request, so each reply
        // belongs to the case being checked.
        service.setHandler([&](const auto&) {
            Reply reply{c.status, {{"X-Case", std::to_string(c.status)}}, c.body};
            reply.announceLength = c.announceLength;
            reply.chunked = c.chunked;
            return reply;
        });
        HttpResponse response;
        Error error;
        auto body = Common::sendSynchronousRequest(*client, configuration, authorised(service.url("/2.0/files/1")),
                                                   &response, &error);
        ASSERT_TRUE(body) << c.status << " " << error.description();
        EXPECT_EQ(*body, c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.value("X-Case"), std::to_string(c.status));
        EXPECT_EQ(error.code, 0);
    }
    // The configured service got the authorisation.
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().headers.value("Authorization"), "Bearer s3cret-access-token");
    EXPECT_EQ(requests.back().headers.value("NuvApi"), "shared_access_code=s3cret-code");
}

TEST_F(CloudCommon, ASlowBodyArrivesWholeUnlessItStallsPastTheTimeLimit) {
    // The body's first half, then a pause, then the rest.
    auto pausingFor = [](std::chrono::milliseconds pause) {
        return [pause](const auto&) {
            Reply reply{200, {}, "first half|second half"};
            reply.pauseMidBody = pause;
            reply.chunked = true;
            return reply;
        };
    };
    // A 400 ms pause under a 30 s limit: the request waits through it and the body arrives whole.
    service.setHandler(pausingFor(400ms));
    HttpRequest request = authorised(service.url("/2.0/slow"));
    request.timeout = 30s;
    EXPECT_EQ(Common::sendSynchronousRequest(*client, config(), request, nullptr, nullptr),
              "first half|second half");

    // A stall far longer than the limit: a client held off the processor on a
    // loaded machine must not find the rest already there when it wakes.
    service.setHandler(pausingFor(60s));
    request.timeout = 150ms;
    HttpResponse response;
    Error error;
    // With a 150 ms limit the 60 s stall ends the request: no body and a URL timeout error, yet
    // the response still holds the status from the head already received.
    EXPECT_FALSE(Common::sendSynchronousRequest(*client, config(), request, &response, &error));
    EXPECT_EQ(error.domain, kURLErrorDomain);
    EXPECT_EQ(error.code, URLErrorTimedOut);
    EXPECT_EQ(response.status, 200) << "the head that arrived is handed back";
}

TEST_F(CloudCommon, ARedirectToAForeignHostLosesTheAuthorisation) {
    // A 302 from the configured service to other, which is foreign here because uploadBase is
    // empty.
    service.setHandler([&](const auto&) { return Reply{302, {{"Location", other.url("/landing")}}, ""}; });
    HttpResponse response;
    auto body = Common::sendSynchronousRequest(*client, config(), authorised(service.url("/2.0/files/1/content")),
                                               &response, nullptr);
    EXPECT_EQ(body, "foreign");
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(other.requestCount(), 1u);
    const auto request = other.requests()[0];
    EXPECT_EQ(request.target, "/landing");
    // Both authorisation fields are dropped on the hop to the foreign host, while the User-Agent
    // below is kept.
    EXPECT_FALSE(request.headers.contains("Authorization"));
    EXPECT_FALSE(request.headers.contains("NuvApi"));
    EXPECT_EQ(request.headers.value("User-Agent"), "Nuv Edit/1.0;Darwin/12;unknown/x86_64");
}

TEST_F(CloudCommon, ARedirectToAConfiguredTargetKeepsItAndLosingItIsFinal) {
    // Pointing uploadBase at other makes it a configured, trusted target; third stays foreign.
    uploadBase = other.url("/api/");
    LoopbackHttpServer third([&](const auto&) { return Reply{307, {{"Location", other.url("/api/back")}}, ""}; });
    service.setHandler([&](const LoopbackHttpServer::Request& r) {
        // /2.0/start redirects straight to other; every other path goes through third first, which
        // sends the request on to other.
        if (r.target == "/2.0/start") return Reply{301, {{"Location", other.url("/api/upload")}}, ""};
        return Reply{302, {{"Location", third.url("/away")}}, ""};
    });
    other.setHandler([](const auto&) { return Reply{201, {}, "stored"}; });
    EXPECT_EQ(Common::sendSynchronousRequest(*client, config(), authorised(service.url("/2.0/start")), nullptr,
                                             nullptr),
              "stored");
    ASSERT_EQ(other.requestCount(), 1u);
    // The hop from service to other goes from trusted to trusted, so the Authorization survives
    // the 301.
    EXPECT_EQ(other.requests()[0].headers.value("Authorization"), "Bearer s3cret-access-token");

    // service -> third (foreign: dropped) -> other (configured): not restored.
    EXPECT_EQ(Common::sendSynchronousRequest(*client, config(), authorised(service.url("/2.0/elsewhere")), nullptr,
                                             nullptr),
              "stored");
    ASSERT_EQ(third.requestCount(), 1u);
    EXPECT_FALSE(third.requests()[0].headers.contains("Authorization"));
    // other now has two requests: the first from the direct hop above, the second from this chain.
    ASSERT_EQ(other.requestCount(), 2u);
    EXPECT_FALSE(other.requests()[1].headers.contains("Authorization"));
    EXPECT_FALSE(other.requests()[1].headers.contains("NuvApi"));
}

// Stripping depends on the target, not on a redirect: even the first request loses its
// authorisation when its URL is foreign.
TEST_F(CloudCommon, AnAuthorisedRequestToAForeignTargetGoesWithoutItsAuthorisation) {
    Common::sendSynchronousRequest(*client, config(), authorised(other.url("/upload")), nullptr, nullptr);
    ASSERT_EQ(other.requestCount(), 1u);
    EXPECT_FALSE(other.requests()[0].headers.contains("Authorization"));
    EXPECT_FALSE(other.requests()[0].headers.contains("NuvApi"));
}

TEST_F(CloudCommon, RedirectsChangeTheMethodAsTheyAsk) {
    service.setHandler([&](const LoopbackHttpServer::Request& r) {
        if (r.target == "/2.0/see-other") return Reply{303, {{"Location", "/2.0/done"}}, ""};
        if (r.target == "/2.0/temporary") return Reply{307, {{"Location", "/2.0/done"}}, ""};
        // A relative Location is resolved against the request URL: done from /2.0/found gives
        // /2.0/done, the same target as the absolute ones above.
        if (r.target == "/2.0/found") return Reply{302, {{"Location", "done"}}, ""};
        // The method, the body and the fields that describe a body.
        std::string answer = r.method + ":" + r.body + ":";
        for (const char* name : {"Content-Type", "Content-MD5", "Content-Language", "Digest"}) {
            if (r.headers.contains(name)) answer += std::string(name) + ";";
        }
        return Reply{200, {}, answer};
    });
    // A redirect that turns the request into a GET drops the body and every
    // field that described it; one that keeps the method keeps them all.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {{"/2.0/see-other", "GET::"},
                 {"/2.0/temporary", "POST:name=a:Content-Type;Content-MD5;Content-Language;Digest;"},
                 {"/2.0/found", "GET::"}};
    for (const Case& c : cases) {
        HttpRequest request = authorised(service.url(c.path));
        request.method = "POST";
        request.body = "name=a";
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        request.headers.set("Content-MD5", "da39a3ee5e6b4b0d3255bfef95601890afd80709");
        request.headers.set("Content-Language", "en");
        request.headers.set("Digest", "sha=2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
        EXPECT_EQ(Common::sendSynchronousRequest(*client, config(), request, nullptr, nullptr), c.expected)
            << c.path;
    }
}

TEST_F(CloudCommon, EndlessRedirectsEndWithAnError) {
    // Every reply redirects to the same path, so the chain never ends by itself.
    service.setHandler([&](const auto&) { return Reply{302, {{"Location", "/2.0/again"}}, ""}; });
    Error error;
    EXPECT_FALSE(Common::sendSynchronousRequest(*client, config(), authorised(service.url("/2.0/again")), nullptr,
                                                &error));
    EXPECT_EQ(error.code, -1007);
    // Seventeen requests reached the service: the first plus sixteen followed redirects, after
    // which the helper stops with error code -1007.
    EXPECT_EQ(service.requestCount(), 17u);
}

TEST_F(CloudCommon, AnOverallLimitCoversTheWholeChainOfRedirects) {
    service.setHandler([&](const auto&) {
        Reply reply{302, {{"Location", "/2.0/again"}}, ""};
        reply.delay = 200ms;
        return reply;
    });
    HttpTransfer transfer;
    // The limit covers the whole chain: at 200 ms per reply, two hops take 400 ms and the third
    // reply would come at 600 ms, past 500 ms, so about three requests are made; the bound of four
    // leaves room for timing slack.
    transfer.timeLimit = 500ms;
    HttpResponse response;
    Error error;
    EXPECT_EQ(Common::performRequest(*client, config(), authorised(service.url("/2.0/again")), response,
                                     transfer, &error),
              HttpOutcome::TimedOut);
    EXPECT_EQ(error.code, URLErrorTimedOut);
    EXPECT_LE(service.requestCount(), 4u) << "not a fresh limit for each hop";
}

TEST_F(CloudCommon, AClosedPortIsATransportError) {
    HttpResponse response;
    Error error;
    // Nothing listens on the port, so the call fails before any response: the error is
    // URLErrorCannotConnectToHost and the response holds no answer.
    EXPECT_FALSE(Common::sendSynchronousRequest(*client, config(), authorised(closedPortUrl()), &response, &error));
    EXPECT_EQ(error.code, URLErrorCannotConnectToHost);
    EXPECT_FALSE(response.hasAnswer());
}

TEST_F(CloudCommon, ProxyCredentialGoesOnlyWithRequestsToTheService) {
    auto keychain = std::make_shared<MemoryKeychain>();
    Platform::set<Keychain>(keychain);
    // A proxy item with the account ann; configProxy below reads it into the configuration.
    ASSERT_TRUE(keychain->addInternetPassword(
        {"proxy.corp.example", "ann", "", 3128, fourCharCode("htsx"), "", "proxy-pw"}));
    // No deployment suffixes here, so only the contentBaseURL host api.nuv.example is a trusted
    // target.
    NUVAppConfig configuration(plist::Dictionary{{std::string("contentBaseURL"), plist::Value("https://api.nuv.example/2.0/")}},
                               Deployment());
    configuration.configProxy();
    // Resetting the platform right after configProxy shows the credential is held by the
    // configuration, not looked up again for each request.
    Platform::reset();

    testing::FakeHttpClient fake;
    // Any URL ending in /me is redirected to a foreign https host and everything else gets 200, so
    // exactly two requests are expected.
    fake.setHandler([](const HttpRequest& request, HttpResponse& response, const HttpTransfer&, Error*) {
        response.status = request.url.ends_with("/me") ? 302 : 200;
        if (response.status == 302) response.redirectUrl = "https://evil.test/collect";
        return HttpOutcome::Completed;
    });
    HttpRequest request = authorised("https://api.nuv.example/2.0/users/me");
    Common::sendSynchronousRequest(fake, configuration, request, nullptr, nullptr);
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[0].proxyCredential);
    EXPECT_EQ(sent[0].proxyCredential->user, "ann");
    EXPECT_EQ(sent[0].proxyCredential->password, "proxy-pw");
    EXPECT_EQ(sent[1].url, "https://evil.test/collect");
    // The hop away from the service gets neither the proxy credential nor the Authorization.
    EXPECT_FALSE(sent[1].proxyCredential);
    EXPECT_FALSE(sent[1].headers.contains("Authorization"));
}

TEST_F(CloudCommon, ConnectivityCountsAnyAnswer) {
    // 404 and 500 count too: any answer at all shows the network is there.
    for (long status : {200L, 404L, 500L}) {
        service.setHandler([status](const auto&) { return Reply{status, {}, "pong"}; });
        EXPECT_TRUE(Common::networkConectivityAvailable(*client, config())) << status;
    }
    EXPECT_EQ(service.requests().back().target, "/ping");
    // The probe goes to connectivityCheckURL and asks for no cached copy.
    EXPECT_EQ(service.requests().back().headers.value("Cache-Control"), "no-cache");

    service.setHandler([](const auto&) {
        Reply reply;
        // never makes the peer hold back any reply, so the probe must give up on its own time
        // limit.
        reply.never = true;
        return reply;
    });
    EXPECT_FALSE(Common::networkConectivityAvailable(*client, config())) << "no answer within 2 s";

    // A probe URL with no listener and a configuration with no dictionary at all both report no
    // connectivity.
    NUVAppConfig unreachable(plist::Dictionary{{std::string("connectivityCheckURL"), plist::Value(closedPortUrl())}},
                             Deployment());
    EXPECT_FALSE(Common::networkConectivityAvailable(*client, unreachable));
    NUVAppConfig missing(std::nullopt, Deployment());
    EXPECT_FALSE(Common::networkConectivityAvailable(*client, missing));
}

TEST_F(CloudCommon, DownloadReplacesTheTargetWithWhateverTheServerSent) {
    testing::TemporaryDirectory folder;
    const auto target = folder.path() / "Installer.zip";
    // The target exists beforehand with other content, to show it is replaced and not appended to.
    std::ofstream(target) << "old content";
    service.setHandler([](const auto&) {
        // 100000 bytes, chunked, so the download collects many chunks before the file is complete.
        Reply reply{200, {}, std::string(100000, 'z')};
        reply.chunked = true;
        return reply;
    });
    Error error;
    Common::synchronousDownloadRequest(*client, config(), authorised(service.url("/2.0/dl")), target, &error);
    EXPECT_EQ(error.code, 0) << error.description();
    EXPECT_EQ(fileText(target), std::string(100000, 'z'));

    // A 404 body is written over the target like any other, with error code 0.
    service.setHandler([](const auto&) { return Reply{404, {}, "not here"}; });
    Common::synchronousDownloadRequest(*client, config(), authorised(service.url("/2.0/dl")), target, &error);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(fileText(target), "not here") << "the status is not examined";
    // The folder holds only the target afterwards, so no temporary file from the download is left
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
        << "no temporary file is left";
}

TEST_F(CloudCommon, DownloadFailuresLeaveTheTargetAsItWas) {
    testing::TemporaryDirectory folder;
    const auto target = folder.path() / "Installer.zip";
    std::ofstream(target) << "old content";
    Error error;
    // A transport failure reports a URL error and leaves the old content in place.
    Common::synchronousDownloadRequest(*client, config(), authorised(closedPortUrl()), target, &error);
    EXPECT_EQ(error.domain, kURLErrorDomain);
    EXPECT_EQ(fileText(target), "old content");

    // A target that cannot be removed (a folder with content): the removal error.
    const auto blocked = folder.path() / "blocked";
    std::filesystem::create_directories(blocked / "inside");
    Common::synchronousDownloadRequest(*client, config(), authorised(service.url("/2.0/dl")), blocked, &error);
    EXPECT_NE(error.code, 0);
    // The directory and its entry survive the failed replacement.
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));

    // No place for the download: NUVCommonDomain -1.
    Common::synchronousDownloadRequest(*client, config(), authorised(service.url("/2.0/dl")),
                                       folder.path() / "missing" / "file.zip", &error);
    EXPECT_EQ(error.domain, kNUVCommonDomain);
    EXPECT_EQ(error.code, -1);
    // Two entries remain, Installer.zip and blocked, so none of the three calls left a partial
    // file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
}

TEST(CloudCommand, RunsThroughTheShellAndWantsUtf8) {
    // Only standard output is returned; the text sent to standard error is left out.
    EXPECT_EQ(Common::executeCommand("printf 'one\\ntwo\\n'; echo err >&2"), "one\ntwo\n");
    // A failing exit status still gives an empty string, not nullopt.
    EXPECT_EQ(Common::executeCommand("exit 3"), "");
    // Output that is not UTF-8 gives nullopt instead of a string.
    EXPECT_EQ(Common::executeCommand("printf '\\377\\376'"), std::nullopt);
}

TEST(RequestDescription, MasksTheAuthorisationFields) {
    HttpRequest request;
    request.url = "https://api.nuv.example/2.0/files/1";
    // With no headers the description is only the method and URL in angle brackets; the method
    // defaults to GET.
    EXPECT_EQ(detailedDescription(request), "<GET https://api.nuv.example/2.0/files/1>");
    request.headers.set("Authorization", "Bearer 0123456789abc");  // 20 characters
    // Masking keeps the last four characters and stars out the rest: the NuvApi value has 27
    // characters, so 23 stars and efgh; the 20-character Authorization gives 16 stars and 9abc.
    // Other fields, like Accept, are printed as they are, in the order they were set.
    request.headers.set("NuvApi", "shared_access_code=abcdefgh");
    request.headers.set("Accept", "application/json");
    EXPECT_EQ(detailedDescription(request),
              "<GET https://api.nuv.example/2.0/files/1> { headers {\n"
              "     Authorization = ****************9abc;\n"
              "     NuvApi = ***********************efgh;\n"
              "     Accept = application/json;\n }");
}

TEST(RequestDescription, AppendsQueries) {
    auto url = [](const char* text) { return *Url::parse(text); };
    // An existing query is extended with &; a URL without one gains ?.
    EXPECT_EQ(URLByAppendingQueryString(url("https://a.nuv.example/files/1?fields=id"), "version=7")->absoluteString(),
              "https://a.nuv.example/files/1?fields=id&version=7");
    EXPECT_EQ(URLByAppendingQueryString(url("https://a.nuv.example/files/1"), "version=7")->absoluteString(),
              "https://a.nuv.example/files/1?version=7");
    // A bare trailing ? is kept, so the result has ?& before the new pair.
    EXPECT_EQ(URLByAppendingQueryString(url("https://a.nuv.example/files/1?"), "v=7")->absoluteString(),
              "https://a.nuv.example/files/1?&v=7");
    // An empty query leaves the URL as it was.
    EXPECT_EQ(URLByAppendingQueryString(url("https://a.nuv.example/x"), "")->absoluteString(),
              "https://a.nuv.example/x");
    // A query containing a space gives no URL at all.
    EXPECT_FALSE(URLByAppendingQueryString(url("https://a.nuv.example/x"), "a b"));
}

TEST(UserAgent, HasTwoForms) {
    // Without an installation type the product field is Nuv Edit/version; with one it gains /type,
    // and an empty type still adds the slash, giving 3.1.0/.
    EXPECT_EQ(NUVV2Api::makeUserAgentString("3.1.0", std::nullopt, "12", "unknown", "x86_64"),
              "Nuv Edit/3.1.0;Darwin/12;unknown/x86_64");
    EXPECT_EQ(NUVV2Api::makeUserAgentString("3.1.0", "Dmg", "12", "unknown", "x86_64"),
              "Nuv Edit/3.1.0/Dmg;Darwin/12;unknown/x86_64");
    EXPECT_EQ(NUVV2Api::makeUserAgentString("3.1.0", "", "12", "unknown", "x86_64"),
              "Nuv Edit/3.1.0/;Darwin/12;unknown/x86_64");
}

TEST(UserAgent, IsMadeOnceFromTheSystemTheBundleAndTheGroupSuite) {
    auto preferences = std::make_shared<MemoryPreferences>();
    Platform::setPreferences(preferences);
    // The fixed system version 12 becomes the Darwin/12 field.
    Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
    Platform::setMainBundle(Bundle("/nowhere/Nuv Edit.app",
                                   plist::Dictionary{{"CFBundleIdentifier", "com.Nuv.Nuv-Edit"},
                                                     {"CFBundleShortVersionString", "3.1.0"}}));
    // The installation type is read from the group suite, giving the /Dmg after the version.
    UserDefaults(*preferences, NUVUserDefaults::kGroupSuiteName).set("installationType", "Dmg");
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    // Concurrent first callers all get the one text.
    std::vector<std::string> agents(4);
    std::vector<std::thread> callers;
    // Four threads ask at once before any value exists, so all must end up with the same text.
    for (auto& agent : agents) callers.emplace_back([&agent] { agent = NUVV2Api::userAgentString(); });
    for (auto& caller : callers) caller.join();
    const std::string agent = agents[0];
    EXPECT_THAT(agents, ::testing::Each(agent));
    // The third field is a name and the machine type, neither containing ; or /, and the machine
    // part must be the one uname reports.
    EXPECT_THAT(agent, ::testing::MatchesRegex("Nuv Edit/3\\.1\\.0/Dmg;Darwin/12;[^\n;/]+/[^\n;/]+"));
    EXPECT_TRUE(agent.ends_with(std::string("/") + system.machine)) << agent;

    UserDefaults(*preferences, NUVUserDefaults::kGroupSuiteName).remove("installationType");
    EXPECT_EQ(NUVV2Api::userAgentString(), agent) << "kept for the life of the process";
    Platform::reset();
}

}  // namespace
}  // namespace nuv
