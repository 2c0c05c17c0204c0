// The proxy credential of a request answers the proxy's challenge and never
// reaches the target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"

namespace nuv {
namespace {

using testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    // The earlier value is saved before it is overwritten so the destructor can put it back; a
    // null value unsets the variable rather than setting it to an empty string.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Puts back the saved value, or removes the variable if it had none, so later tests in the
    // same process see the environment as it was.
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was unset at construction.
    std::optional<std::string> old_;
};

// Gives the request two credentials: the bearer Authorization header for the target and a proxy
// credential. Each test can then check which credential reaches which server.
HttpRequest withCredential(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers.set("Authorization", "Bearer access-token");
    request.proxyCredential = HttpCredential{"ann", "proxy-pw"};
    return request;
}

TEST(HttpProxy, CredentialAnswersTheProxysChallenge) {
    // The proxy answers 407 with a Basic challenge until a request carries Proxy-Authorization. A
    // passing run therefore needs exactly one challenged try and one answered retry.
    LoopbackHttpServer proxy([](const LoopbackHttpServer::Request& r) {
        if (!r.headers.contains("Proxy-Authorization")) {
            return Reply{407, {{"Proxy-Authenticate", "Basic realm=\"corp\""}}, ""};
        }
        return Reply{200, {}, "via proxy"};
    });
    ScopedEnvironment httpProxy("http_proxy", proxy.url("").c_str());
    // Both spellings are cleared so that no inherited exclusion lets the client bypass the proxy.
    ScopedEnvironment noProxy("no_proxy", nullptr);
    ScopedEnvironment noProxyUpper("NO_PROXY", nullptr);

    auto client = makeDefaultHttpClient();
    HttpResponse response;
    Error error;
    ASSERT_EQ(client->perform(withCredential("http://api.nuv.example/2.0/users/me"), response, {}, &error),
              HttpOutcome::Completed)
        << error.description();
    EXPECT_EQ(response.body, "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A plain HTTP request through a proxy uses the absolute form, so the proxy receives the full
    // target URL as the request target.
    EXPECT_EQ(requests[0].target, "http://api.nuv.example/2.0/users/me");
    EXPECT_EQ(requests[1].headers.value("Proxy-Authorization"), "Basic YW5uOnByb3h5LXB3");  // ann:proxy-pw
}

TEST(HttpProxy, CredentialNeverReachesATargetReachedDirectly) {
    // The target challenges for Basic credentials itself. With no proxy in the path, the client
    // must not answer this challenge with the proxy credential.
    LoopbackHttpServer target([](const auto&) {
        return Reply{401, {{"WWW-Authenticate", "Basic realm=\"service\""}}, ""};
    });
    auto client = makeDefaultHttpClient();
    HttpResponse response;
    ASSERT_EQ(client->perform(withCredential(target.url("/files")), response), HttpOutcome::Completed);
    EXPECT_EQ(response.status, 401);
    ASSERT_EQ(target.requestCount(), 1u) << "no second try with the proxy's credential";
    const auto request = target.requests()[0];
    EXPECT_FALSE(request.headers.contains("Proxy-Authorization"));
    EXPECT_EQ(request.headers.value("Authorization"), "Bearer access-token");
}

}  // namespace
}  // namespace nuv
