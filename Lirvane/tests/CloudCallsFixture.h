/*
 * Builds every service the cloud client needs for a test and connects them through member
 * initializers, which run in declaration order. `cloud` must exist before `config` reads its URLs
 * and credentials, and `auth` comes last because `services()` hands it `config`, `http`,
 * `transfers` and `notifications`. `SetUp` then fixes the platform-wide run loop, preferences,
 * operating system, languages and bundle, so results do not depend on the machine. `TearDown`
 * undoes this in reverse order.
 */
#pragma once

// The cloud client's calls against the local stand-in of the service: a
// working folder, an in-memory keychain, a configuration pointing at the
// stand-in, and recording transfers and notification presenters.

#include <filesystem>
#include <memory>
#include <string>

#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "Lirvane/tests/LocalFileOperationsFixture.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/FixedPreferredLanguages.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryPreferences.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace nuv::testing {

class CloudCallsTest : public LocalFileOperationsTest {
protected:
    // Members are already constructed here. Only the platform registrations happen now, after the
    // base fixture is set up.
    void SetUp() override {
        LocalFileOperationsTest::SetUp();
        loop->setMainThread();
        Platform::setRunLoop(loop);
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::set<PreferredLanguages>(std::make_shared<FixedPreferredLanguages>(std::vector<std::string>{"en-US"}));
        // The user agent names the machine's processor (uname).
        Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
        Platform::setMainBundle(Bundle("/nowhere/Nuv Edit.app",
                                       plist::Dictionary{{"CFBundleIdentifier", "com.Nuv.Nuv-Edit"},
                                                         {"CFBundleShortVersionString", "3.1.0"}}));
    }
    // The service is destroyed before its data folder is deleted, so it no longer uses that folder
    // when the folder goes.
    void TearDown() override {
        cloud.reset();
        std::filesystem::remove_all(data);
        LocalFileOperationsTest::TearDown();
    }

    // Uses `cloud`, so it only works once `cloud` is constructed. The default redirect URI carries
    // a query and a space.
    std::shared_ptr<NUVAppConfig> makeConfig(const std::string& redirectUri = "nuvedit://oauth?x=1 2") {
        plist::Dictionary dict{{"authenticationBaseURL", cloud->authBaseURL()},
                               {"contentBaseURL", cloud->contentBaseURL()},
                               {"uploadBaseURL", cloud->uploadBaseURL()},
                               {"connectivityCheckURL", cloud->connectivityCheckURL()},
                               {"client_id", cloud->options().clientId},
                               {"client_secret", cloud->options().clientSecret},
                               {"redirect_uri", redirectUri}};
        plist::Dictionary deployment{{"CollaborationEnvironmentPrefix", cloud->options().environmentPrefix},
                                     {"OptInStatusPathSegment", cloud->options().optInSegment},
                                     {"ServiceDomain", "nuv.example"}};
        return std::make_shared<NUVAppConfig>(dict, Deployment(deployment));
    }

    // Holds raw pointers to fixture members, so the result must not outlive the fixture.
    NUVCloudServices services() {
        return {config, &ops, http, &transfers, &notifications};
    }

    // A working copy and token record for a file id, with tokens from a real
    // authorization-code grant. Returns the file id.
    std::string fileWithTokens(const std::string& name, const std::string& content) {
        const std::string id = cloud->addFile(name, content);
        makeWorkingCopy(id, name, content);
        Error error;
        // Uses EXPECT, not ASSERT: when the grant fails, the test is marked failed but still gets
        // the id, with no tokens recorded.
        EXPECT_TRUE(auth.procureAuthTokenFromAuthCode(cloud->issueAuthorizationCode(), id, &error))
            << error.description();
        return id;
    }

    // Returns an empty string for a missing field, so "absent" and "empty" read the same.
    std::string recordField(const std::string& fileId, const char* field) {
        return text(fileId, field).value_or("");
    }

    // Lives under `root`, and `TearDown` removes it explicitly.
    std::filesystem::path data = root.path() / "cloud";
    std::unique_ptr<standin::CloudStandin> cloud =
        std::make_unique<standin::CloudStandin>(standin::Options{.dataFolder = data});
    // Must stay declared after `cloud`, because `makeConfig` reads from it.
    std::shared_ptr<NUVAppConfig> config = makeConfig();
    std::shared_ptr<HttpClient> http = makeDefaultHttpClient();
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    std::shared_ptr<RecordingTransfersPresenter> transferRows = std::make_shared<RecordingTransfersPresenter>();
    std::shared_ptr<RecordingUserNotificationPresenter> posted =
        std::make_shared<RecordingUserNotificationPresenter>();
    NUVDataTransfers transfers{transferRows};
    NUVUserNotifications notifications{posted};
    // Must stay the last member, because `services()` reads the members declared above it.
    NUVAuthenticationManager auth{services()};
};

}  // namespace nuv::testing
