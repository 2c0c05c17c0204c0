/*
 * Tests Bundle and Deployment. Bundle reads a ".app" folder's Contents/Info.plist and locates its
 * executable and resources; Deployment reads values from Resources/Deployment.plist. Each
 * BundleTest builds a fresh scratch folder holding one bundle and removes it afterwards. The last
 * two tests use the prebuilt bundle at NUV_TEST_APP_BUNDLE, check its layout and deployment
 * values, and start its executable through runProgram to check what it prints and the status it
 * exits with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bundle.h"
#include "platform/Deployment.h"
#include "platform/Error.h"

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace nuv {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::StartsWith;

// Makes the parent folders first; the temporary stream is flushed and closed at the end of the
// statement.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string plistText(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

// A scratch folder with one bundle, "My App.app", in it.
class BundleTest : public testing::Test {
protected:
    // The folder name carries the process id and the test name, so concurrent runs and tests never
    // share it. remove_all first clears anything left under the same name.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("nuv-bundle-tests-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        app_ = root_ / "My App.app";
        // NumberKey is an integer, so infoString can be checked to give "" for a value that is not
        // a string.
        writeFile(app_ / "Contents/Info.plist",
                  plistText("<dict>"
                            "<key>CFBundleIdentifier</key><string>com.nuv.MyApp</string>"
                            "<key>CFBundleName</key><string>My App</string>"
                            "<key>CFBundleExecutable</key><string>My App</string>"
                            "<key>CFBundleVersion</key><string>2.3.4</string>"
                            "<key>CFBundleShortVersionString</key><string>2.3</string>"
                            "<key>NumberKey</key><integer>7</integer>"
                            "</dict>"));
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path app_;
};

TEST_F(BundleTest, AtPathReadsTheInfoDictionary) {
    Error error;
    auto bundle = Bundle::atPath(app_, &error);
    ASSERT_TRUE(bundle) << error.description();
    EXPECT_EQ(bundle->bundlePath(), app_);
    EXPECT_EQ(bundle->identifier(), "com.nuv.MyApp");
    EXPECT_EQ(bundle->name(), "My App");
    EXPECT_EQ(bundle->executableName(), "My App");
    EXPECT_EQ(bundle->version(), "2.3.4");
    EXPECT_EQ(bundle->shortVersion(), "2.3");
    EXPECT_EQ(bundle->infoString("NumberKey"), "");  // not a text
    EXPECT_EQ(bundle->infoString("Missing"), "");
    // The executable path is Contents/MacOS joined with CFBundleExecutable, and resources sit in
    // Contents/Resources.
    EXPECT_EQ(bundle->executablePath(), app_ / "Contents/MacOS/My App");
    EXPECT_EQ(bundle->resourcesPath(), app_ / "Contents/Resources");

    // A bundle without CFBundleExecutable has no executable path.
    EXPECT_EQ(Bundle(app_, {}).executablePath(), fs::path());
    // An executable name that would lie outside Contents/MacOS names none.
    for (const char* name : {"../../../../bin/sh", "a/b", "..", "."})
        EXPECT_EQ(Bundle(app_, {{"CFBundleExecutable", name}}).executablePath(), fs::path()) << name;
}

// Four ways to have no usable dictionary: no Info.plist, a file that is not a property list, a
// plist whose root is an array, and a folder that does not exist.
TEST_F(BundleTest, AtPathFailsWithoutAnInfoDictionary) {
    const fs::path missing = root_ / "Missing.app";
    fs::create_directories(missing / "Contents");
    const fs::path garbage = root_ / "Garbage.app";
    writeFile(garbage / "Contents/Info.plist", "this is not a property list");
    const fs::path array = root_ / "Array.app";
    writeFile(array / "Contents/Info.plist", plistText("<array><string>x</string></array>"));

    // Each failure must leave an error domain when an Error is passed, and must also fail quietly
    // without one.
    for (const fs::path& path : {missing, garbage, array, root_ / "Nowhere.app"}) {
        Error error;
        EXPECT_FALSE(Bundle::atPath(path, &error)) << path;
        EXPECT_FALSE(error.domain.empty()) << path;
        EXPECT_FALSE(Bundle::atPath(path)) << path;  // no error out-parameter
    }
}

TEST_F(BundleTest, ContainingExecutable) {
    // Only "My App" is written; "helper" is never created, yet its case still finds the bundle, so
    // the executable need not exist.
    writeFile(app_ / "Contents/MacOS/My App", "");
    fs::create_directories(root_ / "NoInfo.app/Contents/MacOS");
    // An app extension inside the application's plug-ins.
    const fs::path appex = app_ / "Contents/PlugIns/Ext.appex";
    fs::create_directories(appex / "Contents/MacOS");
    // The extension reuses the app's Info.plist, which is why every match below expects the same
    // identifier.
    fs::copy_file(app_ / "Contents/Info.plist", appex / "Contents/Info.plist");
    // A path counts only when it lies directly in Contents/MacOS of a folder ending in ".app" or
    // ".appex" with a readable Info.plist. "..", as in the third case, is resolved before that
    // check; a bare ".app" name, ".appx", relative names and empty paths find nothing.
    const struct {
        fs::path executable;
        std::optional<fs::path> bundle;
    } cases[] = {
        {app_ / "Contents/MacOS/My App", app_},
        {app_ / "Contents/MacOS/helper", app_},
        {app_ / "Contents/MacOS/../MacOS/My App", app_},
        {app_ / "Contents/Resources/My App", std::nullopt},
        {app_ / "MacOS/My App", std::nullopt},
        {root_ / "Folder/Contents/MacOS/My App", std::nullopt},  // not a ".app"
        {root_ / "NoInfo.app/Contents/MacOS/x", std::nullopt},   // no Info.plist
        {root_ / ".app/Contents/MacOS/x", std::nullopt},
        {appex / "Contents/MacOS/Ext", appex},
        {root_ / "Ext.appx/Contents/MacOS/x", std::nullopt},
        {"My App", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto bundle = Bundle::containingExecutable(c.executable);
        // ASSERT stops the loop at the first wrong verdict, so a missing bundle is never
        // dereferenced.
        ASSERT_EQ(bundle.has_value(), c.bundle.has_value()) << c.executable;
        if (bundle) {
            EXPECT_EQ(bundle->bundlePath(), *c.bundle) << c.executable;
            EXPECT_EQ(bundle->identifier(), "com.nuv.MyApp");
        }
    }
    // A test binary lies in no bundle.
    EXPECT_FALSE(Bundle::ofRunningProgram());
}

TEST_F(BundleTest, PathForResourceOnlyForExistingFiles) {
    const fs::path resources = app_ / "Contents/Resources";
    writeFile(resources / "Icon.png", "png");
    writeFile(resources / "README", "text");
    auto bundle = Bundle::atPath(app_);
    ASSERT_TRUE(bundle);
    // The extension may carry a leading dot or none; an empty extension looks for the bare name,
    // and an empty name finds nothing.
    EXPECT_EQ(bundle->pathForResource("Icon", "png"), resources / "Icon.png");
    EXPECT_EQ(bundle->pathForResource("Icon", ".png"), resources / "Icon.png");
    EXPECT_EQ(bundle->pathForResource("README", ""), resources / "README");
    EXPECT_EQ(bundle->pathForResource("Icon", "jpg"), std::nullopt);
    EXPECT_EQ(bundle->pathForResource("Missing", "png"), std::nullopt);
    EXPECT_EQ(bundle->pathForResource("", "png"), std::nullopt);
    // A bundle made from an information dictionary alone has no resources.
    EXPECT_EQ(Bundle({}, bundle->infoDictionary()).pathForResource("Icon", "png"), std::nullopt);
}

// Without Deployment.plist, and for a default-made Bundle, values() is empty rather than an error.
TEST_F(BundleTest, DeploymentFromTheBundlesResources) {
    auto bundle = Bundle::atPath(app_);
    ASSERT_TRUE(bundle);
    // No Deployment.plist: no values.
    EXPECT_TRUE(Deployment::fromBundle(*bundle).values().empty());
    EXPECT_TRUE(Deployment::fromBundle(Bundle()).values().empty());

    // Array elements that are not strings are skipped, so the integer 3 drops out of the suffix
    // list, and a key whose value is not a string reads as "".
    writeFile(app_ / "Contents/Resources/Deployment.plist",
              plistText("<dict>"
                        "<key>ServiceDomainSuffixes</key>"
                        "<array><string>.a.example</string><integer>3</integer>"
                        "<string>.b.example</string></array>"
                        "<key>MetricsEndpointHost</key><string>metrics.a.example</string>"
                        "<key>ServiceDomain</key><integer>1</integer>"
                        "</dict>"));
    const Deployment deployment = Deployment::fromBundle(*bundle);
    EXPECT_THAT(deployment.serviceDomainSuffixes(), ElementsAre(".a.example", ".b.example"));
    EXPECT_EQ(deployment.metricsEndpointHost(), "metrics.a.example");
    EXPECT_EQ(deployment.serviceDomain(), "");  // not a text
    EXPECT_EQ(deployment.defaultOAuthClientId(), "");

    // Not a dictionary: no values.
    writeFile(app_ / "Contents/Resources/Deployment.plist", plistText("<string>x</string>"));
    EXPECT_TRUE(Deployment::fromBundle(*bundle).values().empty());
}

// Runs `program` with `args` (no shell), collecting its standard output.
// Returns the exit status, or -1 when it did not exit normally in time.
int runProgram(const fs::path& program, const std::vector<std::string>& args, std::string& out) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard output; both original descriptors are
    // then closed there, so only stdout holds the pipe.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::string programText = program.string();
    // argv[0] is the program path. posix_spawn wants non-const char*, so the arguments are copied
    // into strings whose buffers can be handed out.
    std::vector<char*> argv{programText.data()};
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno, and 0 on success.
    const int spawned =
        posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is already closed, so read() reports end of file once every holder of
    // the child's stdout is gone.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    // A generous limit, only so that a hung child cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        // Polling in 100 ms slices lets the deadline be checked at least that often, even while
        // the child writes nothing.
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A timeout (0) or an interrupted poll (-1) only loops back to the deadline check.
        if (::poll(&fd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // 0 is end of file and a negative value a read error; both stop collecting.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails WIFEXITED, and a timed-out child counts as -1 even if it
    // exited meanwhile.
    if (timedOut || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(TestAppBundleTest, BuiltBundleHasTheLayoutAndKnowsItsIdentity) {
    const fs::path bundlePath = NUV_TEST_APP_BUNDLE;
    Error error;
    auto bundle = Bundle::atPath(bundlePath, &error);
    ASSERT_TRUE(bundle) << error.description();
    EXPECT_EQ(bundle->identifier(), "com.nuv.NuvTestApp");
    EXPECT_EQ(bundle->name(), "Nuv Test App");
    EXPECT_EQ(bundle->executableName(), "Nuv Test App");
    EXPECT_EQ(bundle->version(), "1.0.0");
    EXPECT_EQ(bundle->shortVersion(), "1.0");
    EXPECT_EQ(bundle->infoString("CFBundlePackageType"), "APPL");
    const fs::path exe = bundle->executablePath();
    EXPECT_EQ(exe, bundlePath / "Contents/MacOS/Nuv Test App");
    // X_OK checks that the bundle's executable can be run, before it is spawned below.
    ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << exe;
    EXPECT_EQ(Bundle::containingExecutable(exe)->bundlePath(), bundlePath);

    // Every bundle carries the deployment values, placeholders in this tree.
    const Deployment deployment = Deployment::fromBundle(*bundle);
    const auto suffixes = deployment.serviceDomainSuffixes();
    // Five suffixes, each of which must start with a dot.
    EXPECT_EQ(suffixes.size(), 5u);
    for (const auto& suffix : suffixes) EXPECT_THAT(suffix, StartsWith("."));
    EXPECT_EQ(deployment.serviceDomain(), "nuv.example");
    EXPECT_EQ(deployment.metricsEndpointHost(), "metrics.nuv.example");
    EXPECT_EQ(deployment.syncApplicationBundleIdentifier(), "com.nuv.NuvSync");
    EXPECT_EQ(deployment.signingTeamIdentifier(), "T4KQ9WZR2J");
    EXPECT_EQ(deployment.codeSigningAnchor(), "CodeSigningAnchor.pem");
    EXPECT_FALSE(deployment.defaultOAuthClientId().empty());
    EXPECT_FALSE(deployment.defaultOAuthClientSecret().empty());

    std::string out;
    // --print-identity prints four lines: identifier, name, the bundle's canonical path, and the
    // metrics host.
    EXPECT_EQ(runProgram(exe, {"--print-identity"}, out), 0);
    EXPECT_EQ(out, "com.nuv.NuvTestApp\nNuv Test App\n" + fs::canonical(bundlePath).string() +
                       "\nmetrics.nuv.example\n");
}

// Two forms exit with 0 — a numeric --run-for value, including 0. A non-numeric value, a missing
// value or an unknown option makes the program exit with 2.
TEST(TestAppBundleTest, RunsItsLoopForAWhileAndRejectsUnknownArguments) {
    const fs::path exe = fs::path(NUV_TEST_APP_BUNDLE) / "Contents/MacOS/Nuv Test App";
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--run-for", "50"}, 0},
        {{"--run-for", "0"}, 0},
        {{"--run-for", "soon"}, 2},
        {{"--run-for"}, 2},
        {{"--bogus"}, 2},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(runProgram(exe, c.args, out), c.status) << testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace nuv
