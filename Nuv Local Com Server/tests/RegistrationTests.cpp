// The browsers' host manifests that the server writes at start-up, and the
// state line it logs from them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "Nuv Local Com Server/NUVAppDelegate.h"
#include "Nuv Local Com Server/NUVNativeMessagingHosts.h"
#include "logging/LogFacility.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Deployment.h"
#include "platform/Platform.h"
#include "platform/linux/XdgFolders.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHostName = "com.nuv.nuv_local_com_server.nuvtoolssafariextension";

// A file that cannot be opened reads as an empty string, which json::parse then rejects.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 0 when stat fails. An unchanged inode shows the manifest was not replaced by a newly
// created file.
ino_t inodeOf(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The id as the openssl command line computes it from the key.
std::string idFromOpenssl(const std::string& key) {
    // Base64-decodes the key, hashes it with SHA-256, keeps 16 bytes, prints them as 32 hex digits
    // and maps each digit 0-f onto a-p. This gives an id worked out apart from
    // chromiumExtensionId.
    const std::string command = "printf %s '" + key +
                                "' | openssl base64 -d -A | openssl dgst -sha256 -binary | head -c 16 | od -An -tx1 "
                                "| tr -d ' \\n' | tr 0-9a-f a-p";
    std::string out;
    // If the pipe cannot be opened, the result is empty, which fails the 32-character check in the
    // test.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Each test starts from a reset Platform with XDG folders and in-memory preferences. Both
// browsers' manifest folders are removed first, so no manifest from an earlier test or run is
// found.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        Platform::setFolders(std::make_shared<XdgFolders>());
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        deployment_ = Deployment::fromBundle(Bundle(NUV_SOURCE_DEPLOYMENT_BUNDLE, {}));
        fs::remove_all(chromiumHostManifestPath(kHostName).parent_path());
        fs::remove_all(firefoxHostManifestPath(kHostName).parent_path());
    }
    void TearDown() override { Platform::reset(); }
    Deployment deployment_;
    // The manifests must carry this path unchanged as "path"; registration checks compare against
    // it.
    const fs::path executable_ = "/opt/Nuv/Nuv Local Com Server.app/Contents/PlugIns/NuvToolsSafariExtension.appex/"
                                 "Contents/MacOS/NuvToolsSafariExtension";
};

TEST_F(RegistrationTest, NamesAndPaths) {
    // The host name is the bundle id lowercased with "-" turned into "_", e.g.
    // "Nuv-Local-Com-Server" becomes "nuv_local_com_server".
    EXPECT_EQ(nativeMessagingHostName("com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension"), kHostName);
    EXPECT_EQ(nativeMessagingHostName("com.Nuv.NuvToolsPendra.PendraExtension"), "com.nuv.nuvtoolspendra.pendraextension");
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    EXPECT_EQ(firefoxHostManifestPath(kHostName), fs::path(home) / ".mozilla/native-messaging-hosts" /
                                                      (std::string(kHostName) + ".json"));
    // The Chromium folder follows XDG_CONFIG_HOME when it is set, and otherwise HOME/.config.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    EXPECT_EQ(chromiumHostManifestPath(kHostName),
              (config ? fs::path(config) : fs::path(home) / ".config") / "chromium/NativeMessagingHosts" /
                  (std::string(kHostName) + ".json"));
    // A key that is not base64, or an empty key, gives no id.
    EXPECT_EQ(chromiumExtensionId("not base64!"), std::nullopt);
    EXPECT_EQ(chromiumExtensionId(""), std::nullopt);
}

TEST_F(RegistrationTest, WritesBothManifestsOnlyWhenChangedAndReplacesAStalePath) {
    const std::string key = deployment_.chromiumExtensionKey();
    ASSERT_FALSE(key.empty());
    const std::string id = idFromOpenssl(key);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(chromiumExtensionId(key), id);

    // With no manifests yet, the host counts as unregistered.
    EXPECT_EQ(nativeMessagingHostIsRegistered(kHostName, executable_), false);
    Error error;
    ASSERT_TRUE(registerNativeMessagingHost(kHostName, executable_, deployment_, &error)) << error.description();
    const fs::path chromium = chromiumHostManifestPath(kHostName);
    const fs::path firefox = firefoxHostManifestPath(kHostName);
    // The Chromium manifest admits the extension by its chrome-extension origin, and the Firefox
    // one by the deployment's Firefox extension id.
    EXPECT_EQ(json::parse(readFile(chromium)),
              (json{{"name", kHostName}, {"description", "Nuv Tools browser bridge"}, {"path", executable_.string()},
                    {"type", "stdio"}, {"allowed_origins", {"chrome-extension://" + id + "/"}}}));
    EXPECT_EQ(json::parse(readFile(firefox)),
              (json{{"name", kHostName}, {"description", "Nuv Tools browser bridge"}, {"path", executable_.string()},
                    {"type", "stdio"}, {"allowed_extensions", {deployment_.firefoxExtensionId()}}}));
    EXPECT_EQ(nativeMessagingHostIsRegistered(kHostName, executable_), true);

    // Unchanged: the files are left alone.
    const ino_t before = inodeOf(chromium);
    ASSERT_TRUE(registerNativeMessagingHost(kHostName, executable_, deployment_));
    EXPECT_EQ(inodeOf(chromium), before);

    // Another path (an older copy of the suite) is replaced.
    ASSERT_TRUE(registerNativeMessagingHost(kHostName, "/elsewhere/NuvToolsSafariExtension", deployment_));
    EXPECT_EQ(nativeMessagingHostIsRegistered(kHostName, executable_), false);
    ASSERT_TRUE(registerNativeMessagingHost(kHostName, executable_, deployment_));
    EXPECT_EQ(nativeMessagingHostIsRegistered(kHostName, executable_), true);
    EXPECT_THAT(readFile(firefox), ::testing::HasSubstr(executable_.string()));
}

TEST_F(RegistrationTest, StateLineFromTheManifests) {
    // A server bundle with the embedded extension.
    const fs::path bundle = fs::path(std::getenv("HOME")) / "Server.app";
    const fs::path appex = bundle / "Contents/PlugIns/NuvToolsSafariExtension.appex";
    fs::create_directories(appex / "Contents/MacOS");
    std::ofstream(appex / "Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>CFBundleIdentifier</key><string>com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension</string>)"
           R"(<key>CFBundleExecutable</key><string>NuvToolsSafariExtension</string></dict></plist>)";
    Platform::setMainBundle(Bundle(bundle, {{"CFBundleIdentifier", "com.nuv.Nuv-Local-Com-Server"}}));
    Platform::setDeployment(deployment_);
    auto sink = std::make_shared<testing::CapturingSink>();
    LogFacility::shared().addSink(sink);
    // logInstallAndExtensionDiagnostics registers the host as well as logging: afterwards the
    // Chromium manifest points into the bundle's appex.
    NUVAppDelegate delegate(nullptr);

    delegate.logInstallAndExtensionDiagnostics();
    // Flushing delivers every pending line to the sink before its texts are checked.
    LogFacility::shared().flush();
    const std::string id = "com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension";
    EXPECT_THAT(sink->texts(), ::testing::Contains("[NUVAppDelegate diagnostics] - Safari extension state. "
                                                   "extensionBundleId=" + id + " enabled=1"));
    EXPECT_EQ(json::parse(readFile(chromiumHostManifestPath(kHostName)))["path"],
              (appex / "Contents/MacOS/NuvToolsSafariExtension").string());

    // A manifest that cannot be read or written gives the query-failed line.
    fs::remove(firefoxHostManifestPath(kHostName));
    // A directory where the Firefox manifest should be makes it unreadable and unwritable. The
    // state line then carries the POSIX error instead of enabled.
    fs::create_directories(firefoxHostManifestPath(kHostName));
    delegate.logInstallAndExtensionDiagnostics();
    LogFacility::shared().flush();
    EXPECT_THAT(sink->texts(), ::testing::Contains(::testing::StartsWith(
                                   "[NUVAppDelegate diagnostics] - Safari extension state query failed. "
                                   "extensionBundleId=" + id + " domain=NSPOSIXErrorDomain code=21 userInfo=")));
    // The sink is detached so later tests log nothing into it.
    LogFacility::shared().removeAllSinks();
}

}  // namespace
}  // namespace nuv
