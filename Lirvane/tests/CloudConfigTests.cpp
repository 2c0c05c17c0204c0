// The cloud client's configuration: the AppConfig resource with its fallbacks
// to the deployment values, the FedRAMP switch, the environment, the proxy
// credential and the trust rule for authorised requests.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

// The bundle identifier, which is also the domain of the program's own defaults read through
// own().
constexpr const char* kEditIdentifier = "com.Nuv.Nuv-Edit";

// Two service suffixes and a default OAuth client id and secret, used whenever the AppConfig
// dictionary lacks those keys or leaves them empty.
Deployment testDeployment() {
    plist::Dictionary values;
    values["ServiceDomainSuffixes"] = plist::Array{".nuv.example", ".nuvcloud.example"};
    values["DefaultOAuthClientId"] = "deploymentclientid0000000000000a";
    values["DefaultOAuthClientSecret"] = "DeploymentClientSecret0000000000";
    return Deployment(values);
}

class CloudConfig : public ::testing::Test {
protected:
    // Each test starts with empty in-memory preferences and keychain and a bundle that has only an
    // identifier and no resources.
    void SetUp() override {
        Platform::setPreferences(preferences);
        Platform::set<Keychain>(keychain);
        Platform::setMainBundle(Bundle(folder.path() / "Nuv Edit.app",
                                       plist::Dictionary{{std::string("CFBundleIdentifier"), plist::Value(kEditIdentifier)}}));
    }
    void TearDown() override {
        // Clearing the shared instance makes the next test's sharedInstance read its bundle again.
        NUVAppConfig::setSharedInstance(nullptr);
        Platform::reset();
    }
    // Writes the resource beside a Deployment.plist holding testDeployment and an Info.plist, then
    // loads the bundle from disk and installs it, so code reading the main bundle sees these
    // files.
    void writeResource(const std::string& text) {
        const auto resources = folder.path() / "Nuv Edit.app/Contents/Resources";
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "AppConfig.plist") << text;
        std::ofstream(resources / "Deployment.plist") << plist::toXml(plist::Value(testDeployment().values()));
        std::ofstream(resources.parent_path() / "Info.plist")
            << plist::toXml(plist::Value(plist::Dictionary{{"CFBundleIdentifier", kEditIdentifier},
                                                           {"CFBundleShortVersionString", "1.0"}}));
        auto bundle = Bundle::atPath(folder.path() / "Nuv Edit.app");
        ASSERT_TRUE(bundle);
        Platform::setMainBundle(*bundle);
    }
    UserDefaults own() { return UserDefaults(*preferences, kEditIdentifier); }
    UserDefaults suite() { return UserDefaults(*preferences, NUVUserDefaults::kGroupSuiteName); }

    testing::TemporaryDirectory folder;
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
};

TEST_F(CloudConfig, SharedInstanceReadsTheBundleResourceAndTheDeploymentValues) {
    writeResource(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>client_id</key><string></string>
  <key>client_secret</key><string>ResourceSecret</string>
  <key>authenticationBaseURL</key><string>https://account.nuv.example/api/</string>
  <key>contentBaseURL</key><string>https://api.nuv.example/2.0/</string>
  <key>connectivityCheckURL</key><string>not a url</string>
</dict></plist>)");
    // The shared instance is built once; the second call returns the same object.
    auto config = NUVAppConfig::sharedInstance();
    EXPECT_EQ(config, NUVAppConfig::sharedInstance());
    // Empty: the deployment's default; present: as given.
    EXPECT_EQ(config->clientId(), "deploymentclientid0000000000000a");
    EXPECT_EQ(config->clientSecret(), "ResourceSecret");
    // Keys absent from the resource, and the connectivityCheckURL that does not parse as a URL,
    // come back empty rather than as errors.
    EXPECT_EQ(config->redirectURI(), std::nullopt);
    ASSERT_TRUE(config->contentBaseURL());
    EXPECT_EQ(config->contentBaseURL()->resolve("files/42")->absoluteString(),
              "https://api.nuv.example/2.0/files/42");
    EXPECT_EQ(config->authBaseURL()->resolve("oauth2/token")->absoluteString(),
              "https://account.nuv.example/api/oauth2/token");
    EXPECT_FALSE(config->uploadBaseURL());
    EXPECT_FALSE(config->connectivityCheckURL());
}

TEST_F(CloudConfig, AMissingOrUnreadableResourceLeavesEveryKeyMissing) {
    // The empty string writes nothing, so the bundle has no AppConfig.plist; the other two are not
    // a property list and a plist whose root is no dictionary, and all three read as no
    // dictionary.
    for (const char* resource : {"", "this is not a property list", "<plist><array/></plist>"}) {
        SCOPED_TRACE(resource);
        if (*resource) writeResource(resource);
        EXPECT_FALSE(NUVAppConfig::readAppConfigDict(Platform::mainBundle()));
        NUVAppConfig config(NUVAppConfig::readAppConfigDict(Platform::mainBundle()), testDeployment());
        // Without a dictionary only the client id and secret have deployment fallbacks; every URL
        // and the redirect URI stay empty.
        EXPECT_EQ(config.clientId(), "deploymentclientid0000000000000a");
        EXPECT_EQ(config.clientSecret(), "DeploymentClientSecret0000000000");
        EXPECT_FALSE(config.redirectURI());
        EXPECT_FALSE(config.authBaseURL());
        EXPECT_FALSE(config.contentBaseURL());
        EXPECT_FALSE(config.connectivityCheckURL());
    }
}

TEST_F(CloudConfig, PresentValuesAreUsedUnchanged) {
    NUVAppConfig config(plist::Dictionary{{"client_id", "abc"}, {"redirect_uri", "nuvedit://auth"},
                                          {"uploadBaseURL", "https://upload.nuv.example/api/2.0/"}},
                        testDeployment());
    EXPECT_EQ(config.clientId(), "abc");
    EXPECT_EQ(config.redirectURI(), "nuvedit://auth");
    EXPECT_EQ(config.uploadBaseURL()->host(), "upload.nuv.example");
    // Dropping the dictionary later falls back to the deployment at once, so the getters follow
    // the current dictionary.
    config.setAppConfigDict(std::nullopt);
    EXPECT_EQ(config.clientId(), "deploymentclientid0000000000000a");
}

TEST_F(CloudConfig, TheProgramsOwnFedRampSettingWinsAndIsReadOnce) {
    struct Case {
        std::optional<plist::Value> own, suite;
        bool expected;
    } cases[] = {
        {false, true, false},      // own setting present, even false
        {std::nullopt, true, true},
        {std::nullopt, "YES", true},
        {"0", true, false},
        {std::nullopt, std::nullopt, false},
        {1, std::nullopt, true},
    };
    // The program's own defaults decide whenever they hold the key, even as false or the string 0;
    // the group suite is consulted only when they lack it, and values such as YES and 1 count as
    // true.
    for (const Case& c : cases) {
        preferences->clear();
        if (c.own) own().set("fedRampMode", *c.own);
        if (c.suite) suite().set("fedRampMode", *c.suite);
        NUVAppConfig config(std::nullopt, testDeployment());
        EXPECT_EQ(config.isFedRampEnabled(), c.expected);
        // Flipping the stored setting after the first read must not change the answer; only
        // setIsFedRampEnabled does.
        own().set("fedRampMode", !c.expected);
        EXPECT_EQ(config.isFedRampEnabled(), c.expected) << "kept after the first read";
        config.setIsFedRampEnabled(!c.expected);
        EXPECT_EQ(config.isFedRampEnabled(), !c.expected);
    }
}

TEST_F(CloudConfig, EnvironmentIsReadFromTheGroupSuiteEachTime) {
    // With nothing in the group suite the environment is Prod; an empty stored value is returned
    // as it is, not replaced by Prod.
    EXPECT_EQ(NUVUserDefaults::getEnvironment(), "Prod");
    suite().set("Environment", "Staging");
    EXPECT_EQ(NUVUserDefaults::getEnvironment(), "Staging");
    suite().set("Environment", "");
    EXPECT_EQ(NUVUserDefaults::getEnvironment(), "");
}

TEST_F(CloudConfig, ProxyCredentialNeedsAnAccountName) {
    NUVAppConfig config(std::nullopt, testDeployment());
    // configProxy with an empty keychain leaves no credential.
    config.configProxy();
    EXPECT_FALSE(config.proxyCredential()) << "no item";

    const FourCharCode httpsProxy = fourCharCode("htsx");
    // An item whose account is empty is ignored even though it has a password.
    ASSERT_TRUE(keychain->addInternetPassword({"proxy.corp.example", "", "", 8080, httpsProxy, "", "pw"}));
    config.configProxy();
    EXPECT_FALSE(config.proxyCredential()) << "empty account";

    auto other = std::make_shared<MemoryKeychain>();
    // configProxy reads whatever keychain the platform holds at that moment, so after the swap the
    // next call finds the new item.
    Platform::set<Keychain>(other);
    ASSERT_TRUE(other->addInternetPassword({"proxy.corp.example", "ann", "", 3128, httpsProxy, "", "proxy-pw"}));
    config.configProxy();
    ASSERT_TRUE(config.proxyCredential());
    EXPECT_EQ(config.proxyCredential()->user, "ann");
    EXPECT_EQ(config.proxyCredential()->password, "proxy-pw");
}

TEST(AppConfigResource, TheCommittedPlaceholderIsComplete) {
    // Reads the AppConfig.plist kept in the source tree and checks it against the test deployment.
    auto dict = plist::readFile(std::filesystem::path(NUV_LIRVANE_SOURCE_DIR) / "Resources/AppConfig.plist");
    ASSERT_TRUE(dict && dict->dictionary());
    NUVAppConfig config(*dict->dictionary(), testDeployment());
    EXPECT_EQ(config.clientSecret(), "DeploymentClientSecret0000000000") << "no secret in the repository";
    // Each base URL must be present, under .nuv.example and trusted, here through the deployment
    // suffix rather than as the probe or a base.
    for (const auto& url : {config.authBaseURL(), config.contentBaseURL(), config.uploadBaseURL(),
                            config.connectivityCheckURL()}) {
        ASSERT_TRUE(url);
        EXPECT_TRUE(url->host().ends_with(".nuv.example")) << url->absoluteString();
        EXPECT_TRUE(config.isTrustedTarget(*url));
    }
    EXPECT_TRUE(config.redirectURI());
}

TEST(TrustRule, KeepsAuthorizationOnlyForTheConfiguredService) {
    // Two loopback bases, one IPv4 over http and one IPv6 over https, beside a named service base;
    // the capitals in the second suffix show suffixes match without regard to case.
    const std::vector<Url> bases = {*Url::parse("https://api.nuv.example/2.0/"),
                                    *Url::parse("http://127.0.0.1:8123/"),
                                    *Url::parse("https://[::1]:9443/")};
    const std::vector<std::string> suffixes = {".nuv.example", ".NuvCloud.example"};
    struct Case {
        const char* url;
        bool trusted;
    } cases[] = {
        {"https://api.nuv.example/2.0/files/1", true},
        {"https://API.NUV.EXAMPLE:8443/other", true},       // a configured host, any port
        {"https://upload.nuvcloud.example/x", true},        // under a suffix
        {"https://a.b.nuv.example/", true},
        {"http://api.nuv.example/2.0/files/1", false},      // not https
        {"https://nuv.example/", false},                    // the suffix itself is no host under it
        {"https://evilnuv.example/", false},
        {"https://api.nuv.example.evil.test/", false},
        {"https://evil.test/?next=https://api.nuv.example/", false},
        {"https://api.nuv.example@evil.test/", false},
        {"http://127.0.0.1:8123/files", true},              // exactly a configured base
        {"http://127.0.0.1:8124/files", false},             // another port
        {"http://localhost:8123/files", false},             // another host
        {"https://127.0.0.1:8123/", true},                  // https on a configured host
        {"https://[::1]:9443/a", true},
        {"http://[::1]:9443/a", false},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(isTrustedServiceTarget(*url, bases, suffixes), c.trusted) << c.url;
    }
}

TEST(TrustRule, ConfigurationTrustsItsOwnBaseURLsAndDeploymentSuffixes) {
    // Only contentBaseURL makes a loopback origin trusted; the connectivity check URL, though
    // configured, adds nothing, while the deployment's suffixes add the nuvcloud hosts.
    NUVAppConfig config(plist::Dictionary{{"contentBaseURL", "http://127.0.0.1:8123/2.0/"},
                                          {"connectivityCheckURL", "http://127.0.0.1:9000/"}},
                        testDeployment());
    EXPECT_TRUE(config.isTrustedTarget(*Url::parse("http://127.0.0.1:8123/elsewhere")));
    EXPECT_TRUE(config.isTrustedTarget(*Url::parse("https://dl.nuvcloud.example/f")));
    EXPECT_FALSE(config.isTrustedTarget(*Url::parse("http://127.0.0.1:9000/")))
        << "the connectivity probe carries no authorisation";
    EXPECT_FALSE(config.isTrustedTarget(*Url::parse("https://dl.nuvcdn.example/f")));
}

}  // namespace
}  // namespace nuv
