/*
 * Tests the folder resolver that follows the XDG base-directory variables, the factory that roots
 * every folder under one directory for tests, and the process-wide port registry. Each resolver
 * here is built from a fixed map of variables, so results do not depend on the real environment,
 * except in the one test of the default constructor. The registry tests need Platform::reset to
 * empty the registry. They also expect an accessor of a missing port to end the process with a
 * message naming the port, which EXPECT_DEATH matches as a regular expression.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/PreferredLanguages.h"
#include "platform/linux/XdgFolders.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;

// Builds a resolver whose variable lookup reads only the given map. The lambda captures the map by
// value, so it stays valid after this call returns. A name missing from the map yields nullopt,
// the same answer as an unset variable.
XdgFolders foldersWith(std::map<std::string, std::string> env) {
    return XdgFolders([env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(XdgFolders, EveryFolderFollowsHomeWhenNoXdgVariableIsSet) {
    XdgFolders f = foldersWith({{"HOME", "/home/ann"}});
    EXPECT_EQ(f.home(), "/home/ann");
    // With only HOME set, data falls back to .local/share, state to .local/state and config to
    // .config, all under HOME.
    EXPECT_EQ(f.applicationSupport(), "/home/ann/.local/share");
    // logs() returns a path, so operator/ joins the two extra components with separators,
    // including the one that contains a space.
    EXPECT_EQ(f.logs() / "Nuv" / "Nuv Edit", "/home/ann/.local/state/Logs/Nuv/Nuv Edit");
    EXPECT_EQ(f.preferences(), "/home/ann/.config/Nuv/Preferences");
    EXPECT_EQ(f.anyUserPreferences(), "/etc/xdg/Nuv/Preferences");
    EXPECT_EQ(f.launchAgents(), "/home/ann/.config/autostart");
    EXPECT_EQ(f.desktop(), "/home/ann/Desktop");
    EXPECT_EQ(f.internetPlugIns(), "/home/ann/.local/share/Nuv/Internet Plug-Ins");
    EXPECT_EQ(f.groupContainer("T4KQ9WZR2J.com.nuv.tools"),
              "/home/ann/.local/share/Nuv/Group Containers/T4KQ9WZR2J.com.nuv.tools");
    EXPECT_EQ(f.crashReports(), "/home/ann/.local/state/Nuv/CrashReports");
    EXPECT_EQ(f.localApplications(), "/opt/Nuv/Applications");
    EXPECT_EQ(f.systemLibrary(), "/opt/Nuv/Library");
}

// Each variable moves only its own family of folders.
TEST(XdgFolders, XdgVariablesAndSystemRootMoveTheirFolders) {
    XdgFolders f = foldersWith({{"HOME", "/h"},
                                {"XDG_DATA_HOME", "/d"},
                                {"XDG_STATE_HOME", "/s"},
                                {"XDG_CONFIG_HOME", "/c"},
                                {"XDG_CONFIG_DIRS", "/sys1:/sys2"},
                                {"NUV_SYSTEM_ROOT", "/r"}});
    EXPECT_EQ(f.applicationSupport(), "/d");
    EXPECT_EQ(f.logs(), "/s/Logs");
    EXPECT_EQ(f.preferences(), "/c/Nuv/Preferences");
    // Only the first entry of the colon-separated list is used: "/sys1:/sys2" resolves under
    // /sys1.
    EXPECT_EQ(f.anyUserPreferences(), "/sys1/Nuv/Preferences");
    EXPECT_EQ(f.launchAgents(), "/c/autostart");
    EXPECT_EQ(f.crashReports(), "/s/Nuv/CrashReports");
    // The system-root variable replaces the /opt prefix seen in the previous test.
    EXPECT_EQ(f.localApplications(), "/r/Applications");
}

// A relative or empty value counts as unset, so each folder falls back to its HOME-based or
// /etc/xdg default.
TEST(XdgFolders, RelativeOrEmptyXdgValuesAreIgnored) {
    XdgFolders f = foldersWith(
        {{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CONFIG_DIRS", ""}});
    EXPECT_EQ(f.applicationSupport(), "/h/.local/share");
    EXPECT_EQ(f.preferences(), "/h/.config/Nuv/Preferences");
    EXPECT_EQ(f.anyUserPreferences(), "/etc/xdg/Nuv/Preferences");
}

TEST(XdgFolders, DesktopComesFromUserDirsFile) {
    testing::TemporaryDirectory tmp;
    fs::create_directories(tmp.path() / "config");
    struct Case {
        std::string line;
        fs::path expected;
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", tmp.path() / "home/Schreibtisch"},
        {"  XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"", tmp.path() / "home"},
        {"# XDG_DESKTOP_DIR=\"$HOME/No\"", tmp.path() / "home/Desktop"},
    };
    // Each pass rewrites user-dirs.dirs under XDG_CONFIG_HOME. The music entry comes first, so the
    // resolver must skip keys other than the desktop one. The cases show that $HOME is expanded,
    // leading blanks are allowed, a trailing slash is dropped, and a commented line is ignored,
    // which falls back to HOME/Desktop.
    for (const auto& c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the resolver reads the file.
        std::ofstream(tmp.path() / "config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                            << c.line << "\n";
        XdgFolders f = foldersWith({{"HOME", (tmp.path() / "home").string()},
                                    {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}});
        EXPECT_EQ(f.desktop(), c.expected) << c.line;
    }
    // The desktop variable set directly in the environment gives the path.
    XdgFolders f = foldersWith({{"HOME", "/h"}, {"XDG_DESKTOP_DIR", "/x/desk"}});
    EXPECT_EQ(f.desktop(), "/x/desk");
}

TEST(XdgFolders, ProcessEnvironmentIsUsedByDefault) {
    // The test runner gives every binary its own temporary HOME and XDG tree.
    const char* home = std::getenv("HOME");
    // ASSERT stops the test here, because the comparison below needs HOME.
    ASSERT_NE(home, nullptr);
    XdgFolders f;
    EXPECT_EQ(f.home(), fs::path(home));
    // XDG_DATA_HOME is optional in the runner's environment, so it is checked only when present.
    if (const char* data = std::getenv("XDG_DATA_HOME")) {
        EXPECT_EQ(f.applicationSupport(), fs::path(data));
    }
}

// groupContainer throws invalid_argument for empty names, dot names and anything holding a
// separator.
TEST(XdgFolders, GroupNameMustBeOnePathComponent) {
    XdgFolders f = foldersWith({{"HOME", "/h"}});
    for (const char* bad : {"", ".", "..", "a/b", "../x"})
        EXPECT_THROW(f.groupContainer(bad), std::invalid_argument) << bad;
    // The explicit length keeps the embedded NUL, which a plain C string would cut off. A name
    // containing it is refused, while "..." is accepted because only "." and ".." are special.
    EXPECT_FALSE(isSinglePathComponent(std::string_view("a\0b", 3)));
    EXPECT_TRUE(isSinglePathComponent("..."));
}

// Even the system-wide folders, the ones under /etc/xdg and /opt, move under the given root.
TEST(TestFolders, EverythingLiesUnderTheRoot) {
    auto f = testing::makeTestFolders("/tmp/root");
    EXPECT_EQ(f->home(), "/tmp/root/home");
    EXPECT_EQ(f->preferences(), "/tmp/root/home/.config/Nuv/Preferences");
    EXPECT_EQ(f->anyUserPreferences(), "/tmp/root/etc/xdg/Nuv/Preferences");
    EXPECT_EQ(f->localApplications(), "/tmp/root/opt/Nuv/Applications");
}

// Serves as a registry key type. value lets the test see that get returns the very object it was
// given.
struct SomePort {
    virtual ~SomePort() = default;
    int value = 0;
};

// The registry is static, process-wide state. Each test here leaves it reset so later tests start
// from empty.
TEST(PlatformRegistry, HoldsPortsByTypeAndForgetsThemOnReset) {
    EXPECT_EQ(Platform::find<SomePort>(), nullptr);
    auto port = std::make_shared<SomePort>();
    port->value = 7;
    Platform::set<SomePort>(port);
    EXPECT_EQ(Platform::get<SomePort>().value, 7);
    Platform::setFolders(testing::makeTestFolders("/r"));
    EXPECT_EQ(Platform::folders().home(), "/r/home");
    Platform::reset();
    EXPECT_EQ(Platform::find<SomePort>(), nullptr);
    // EXPECT_DEATH runs the call in a child process. The .* lets the message name the type with
    // whatever qualification it uses.
    EXPECT_DEATH(Platform::get<SomePort>(), "the port .*SomePort is used before the program installed it");
}

// No accessor falls back to an adapter of its own: a port the program's entry
// never installed ends the program, naming it.
TEST(PlatformRegistry, AnAccessorOfAPortNeverInstalledEndsTheProgramNamingIt) {
    // Resetting first keeps ports installed by earlier tests from satisfying these accessors.
    Platform::reset();
    EXPECT_DEATH(Platform::folders(), "the port nuv::Folders is used before");
    EXPECT_DEATH(Platform::preferences(), "the port nuv::Preferences is used before");
    EXPECT_DEATH(Platform::runLoop(), "the port nuv::RunLoop is used before");
    // The free functions operatingSystem and preferredLanguages end with the same registry message
    // as the Platform accessors.
    EXPECT_DEATH(operatingSystem(), "the port nuv::OperatingSystem is used before");
    EXPECT_DEATH(preferredLanguages(), "the port nuv::PreferredLanguages is used before");
}

}  // namespace
}  // namespace nuv
