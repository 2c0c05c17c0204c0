/*
 * Tests NUVLoginItemManager. On first run it removes legacy login items that point exactly at the
 * program and writes an XDG autostart entry that starts a launcher named nuv-open in the program's
 * folder with -b and the bundle identifier. It then sets SubsequentRun in the preferences, so
 * later runs only report. The fixture installs scratch XDG folders, memory preferences, a memory
 * legacy login-item list and a capturing log sink through Platform. Tests check files on disk,
 * preference values and the exact log lines. An fsync override records which paths were flushed,
 * and execArgv parses a written entry the way a launcher would, so quoting is checked by round
 * trip.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/NUVLoginItemManager.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/NoLegacyLoginItems.h"
#include "platform/testing/MemoryLegacyLoginItems.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

// Every fsync in this program is recorded by the path it flushed, so a test
// can see that a file and its folder were made durable.
namespace {
// Guards syncedPaths, since fsync can be called from any thread.
std::mutex syncedMutex;
// Flushed paths in call order; a test clears it before the action it checks.
std::vector<std::filesystem::path> syncedPaths;
}  // namespace

// Overrides fsync for the whole test program. It resolves the descriptor to a path through its
// /proc/self/fd link and records it, then forwards to the next fsync found by dlsym with
// RTLD_NEXT, so files are still flushed for real.
extern "C" int fsync(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink does not terminate its output, so n gives the string's length; a failed or empty
    // read records nothing.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) {
        std::lock_guard lock(syncedMutex);
        syncedPaths.emplace_back(std::string(target, static_cast<std::size_t>(n)));
    }
    using Fsync = int (*)(int);
    // Looked up once, on the first call; the static keeps later calls from repeating the dlsym.
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace nuv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;

// The identifier most tests install: the autostart entry's file name and the preference domain are
// both taken from it.
constexpr const char* kAppId = "com.nuv.Nuv-Edit";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes missing parent folders first, so a file can be planted inside an autostart folder that
// does not exist yet.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The Exec value of an autostart entry as a launcher runs it: the key file's
// escapes undone, "%%" made "%", then the quoting undone by the shell-word
// rules the Desktop Entry quoting is a subset of.
std::vector<std::string> execArgv(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string command = exec ? exec : "";
        g_free(exec);
        // Each "%%" shrinks to "%", and the search goes on from at + 1, past the "%" just kept, so
        // "%%%%" becomes "%%" and not "%".
        for (std::size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1))
            command.erase(at, 1);
        gchar** words = nullptr;
        // A file that does not load, or a command that does not parse as shell words, gives an
        // empty vector, which fails any comparison with real arguments.
        if (g_shell_parse_argv(command.c_str(), nullptr, &words, nullptr)) {
            for (gchar** w = words; *w; ++w) argv.emplace_back(*w);
            g_strfreev(words);
        }
    }
    g_key_file_free(file);
    return argv;
}

// A program "Nuv Edit.app" in a folder whose name has a blank, XDG folders in
// a scratch tree, memory preferences, a memory login-items list and a sink
// that keeps the log lines.
class LoginItems : public ::testing::Test {
protected:
    // Each test gets its own folders, preferences and list; removing all other sinks first means
    // only this test's lines are captured.
    void SetUp() override {
        folders_ = testing::makeTestFolders(root_.path());
        Platform::setFolders(folders_);
        Platform::setPreferences(preferences_);
        Platform::set<LegacyLoginItems>(loginItems_);
        useBundle(kAppId);
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    }
    // Removing the sink and resetting the registry keeps these fakes out of other tests.
    void TearDown() override {
        LogFacility::shared().removeAllSinks();
        Platform::reset();
    }

    // An empty identifier leaves CFBundleIdentifier out of the info dictionary altogether, giving
    // a bundle without an identifier.
    void useBundle(const std::string& identifier) {
        plist::Dictionary info;
        if (!identifier.empty()) info["CFBundleIdentifier"] = identifier;
        Platform::setMainBundle(Bundle(bundlePath(), info));
    }
    fs::path suiteFolder() const { return root_.path() / "Nuv Apps"; }
    fs::path bundlePath() const { return suiteFolder() / "Nuv Edit.app"; }
    // The entry's name is the identifier followed by ".launch.desktop", inside the folder the XDG
    // folders report as launchAgents.
    fs::path agentPath() const { return folders_->launchAgents() / "com.nuv.Nuv-Edit.launch.desktop"; }

    // SubsequentRun for the current user under kAppId; nullopt means it was never set.
    std::optional<plist::Value> subsequentRun() {
        return preferences_->copyValue(kUserDefaultsSubsequentRun, kAppId, PreferenceUser::Current,
                                       PreferenceHost::Any);
    }
    // Flushes first because the log facility may hold lines back.
    std::vector<std::string> logLines() {
        LogFacility::shared().flush();
        return sink_->texts();
    }

    testing::TemporaryDirectory root_;
    std::shared_ptr<XdgFolders> folders_;
    std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
    std::shared_ptr<MemoryLegacyLoginItems> loginItems_ = std::make_shared<MemoryLegacyLoginItems>();
    std::shared_ptr<testing::CapturingSink> sink_;
};

// Of four legacy items, the two that point exactly at the bundle are removed. The one that differs
// only in letter case and the one that does not resolve both stay, so matching is by exact path.
TEST_F(LoginItems, FirstRunWritesAnAutostartEntryThatOpensTheProgramByIdentifier) {
    loginItems_->add(bundlePath());
    loginItems_->add(suiteFolder() / "nuv edit.app");  // differs in case only
    loginItems_->add(std::nullopt);                    // does not resolve
    loginItems_->add(bundlePath());                    // a second entry of the bundle

    {
        // Drops earlier flushes so the order check sees only this call's.
        std::lock_guard lock(syncedMutex);
        syncedPaths.clear();
    }
    NUVLoginItemManager::addAppAsLoginItem();
    {
        // The entry is flushed before it takes its name, and the folder after.
        std::lock_guard lock(syncedMutex);
        // Finds the first flush of the autostart folder and then requires a flush of some file in
        // that folder earlier in the list.
        const auto folder = std::find(syncedPaths.begin(), syncedPaths.end(), folders_->launchAgents());
        EXPECT_NE(folder, syncedPaths.end());
        EXPECT_TRUE(std::any_of(syncedPaths.begin(), folder, [&](const fs::path& p) {
            return p.parent_path() == folders_->launchAgents();
        }));
    }

    const std::string launcher = (suiteFolder() / "nuv-open").string();
    // The launcher path is quoted because the suite folder's name contains a blank. The program is
    // named by -b and its identifier, never by its bundle path.
    EXPECT_EQ(readFile(agentPath()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=com.nuv.Nuv-Edit.launch\n"
              "Exec=\"" + launcher + "\" -b com.nuv.Nuv-Edit\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_THAT(execArgv(agentPath()), ElementsAre(launcher, "-b", kAppId));
    EXPECT_THAT(readFile(agentPath()), ::testing::Not(HasSubstr("Nuv Edit.app")));
    EXPECT_THAT(subsequentRun(), Optional(plist::Value(true)));
    EXPECT_THAT(loginItems_->paths(),
                ElementsAre(Optional(suiteFolder() / "nuv edit.app"), std::nullopt));

    const std::string app = bundlePath().string();
    // One "Removing legacy" line per matching entry, two here; the folder-creation line appears
    // because the autostart folder did not exist yet.
    EXPECT_THAT(logLines(),
                ElementsAre(
                    "[NUVLoginItemManager addAppAsLoginItem] - Registering app for login/launchd. "
                    "bundleId=com.nuv.Nuv-Edit path=" + app,
                    "[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - start (appId=com.nuv.Nuv-Edit "
                    "appPath=" + app + ")",
                    "[NUVLoginItemManager deleteAppFromLoginItemWithPath] - start (appPath=" + app + ")",
                    "[NUVLoginItemManager deleteAppFromLoginItemWithPath] - Removing legacy Login Item entry",
                    "[NUVLoginItemManager deleteAppFromLoginItemWithPath] - Removing legacy Login Item entry",
                    "[NUVLoginItemManager addLaunchdPlistFile] - Writing LaunchAgent (label=com.nuv.Nuv-Edit.launch)",
                    "[NUVLoginItemManager addLaunchdPlistFile] - Created LaunchAgents directory: " +
                        folders_->launchAgents().string(),
                    "[NUVLoginItemManager addLaunchdPlistFile] - LaunchAgent written: " + agentPath().string(),
                    "[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - finished (appId=com.nuv.Nuv-Edit)"));
}

// SubsequentRun alone decides: unset or false always writes, replacing a stale entry, and true
// never writes. Whether the entry exists only picks the line logged when SubsequentRun is true.
TEST_F(LoginItems, SubsequentRunDecidesWhetherTheEntryIsWritten) {
    const struct {
        std::optional<bool> subsequentRun;
        bool entryExists;
        bool written;
        const char* logged;
    } table[] = {
        {std::nullopt, false, true, "Registering app for login/launchd"},
        {std::nullopt, true, true, "Registering app for login/launchd"},
        {false, false, true, "Registering app for login/launchd"},
        {false, true, true, "Registering app for login/launchd"},
        {true, false, false, "SubsequentRun is set but LaunchAgent is missing"},
        {true, true, false, "Skipping registration (already registered previously)"},
    };
    for (const auto& row : table) {
        // -1 in the trace stands for an unset preference.
        SCOPED_TRACE(::testing::Message() << "SubsequentRun " << (row.subsequentRun ? int(*row.subsequentRun) : -1)
                                          << ", entry " << row.entryExists);
        // Each row starts with empty preferences and no autostart folder.
        preferences_->clear();
        fs::remove_all(folders_->launchAgents());
        if (row.subsequentRun)
            UserDefaults::standard().set(kUserDefaultsSubsequentRun, *row.subsequentRun);
        if (row.entryExists) writeFile(agentPath(), "stale");
        // Only lines logged after this count, so the first new line shows which branch ran.
        const auto before = logLines().size();

        NUVLoginItemManager::addAppAsLoginItem();

        const std::string contents = fs::exists(agentPath()) ? readFile(agentPath()) : "";
        if (row.written) {
            EXPECT_THAT(contents, HasSubstr("Exec="));  // written, or stale one replaced
        } else {
            EXPECT_EQ(contents, row.entryExists ? "stale" : "");
        }
        // Every branch leaves SubsequentRun true, including those that write nothing.
        EXPECT_THAT(subsequentRun(), Optional(plist::Value(true)));
        const auto lines = logLines();
        ASSERT_GT(lines.size(), before);
        EXPECT_THAT(lines[before], HasSubstr(row.logged));
    }
}

// The first call, with SubsequentRun already true and no entry, logs a warning and writes nothing.
// The second finds an entry, leaves it untouched and logs its modification time with a +0000
// offset.
TEST_F(LoginItems, LaterRunsOnlyReport) {
    UserDefaults::standard().set(kUserDefaultsSubsequentRun, true);
    NUVLoginItemManager::addAppAsLoginItem();
    writeFile(agentPath(), "kept");
    // A fixed modification time makes the logged stamp predictable.
    fs::last_write_time(agentPath(), fs::file_time_type::clock::from_sys(
                                         std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) +
                                         std::chrono::hours(13) + std::chrono::minutes(4) +
                                         std::chrono::seconds(5)));
    NUVLoginItemManager::addAppAsLoginItem();

    EXPECT_EQ(readFile(agentPath()), "kept");
    const std::string agent = agentPath().string();
    EXPECT_THAT(logLines(),
                ElementsAre("[NUVLoginItemManager addAppAsLoginItem] - SubsequentRun is set but LaunchAgent "
                            "is missing. Not re-registering automatically. bundleId=com.nuv.Nuv-Edit path=" +
                                bundlePath().string() + " expectedLaunchAgent=" + agent,
                            "[NUVLoginItemManager addAppAsLoginItem] - Skipping registration (already "
                            "registered previously). LaunchAgent exists at: " + agent,
                            "[NUVLoginItemManager addAppAsLoginItem] - LaunchAgent exists: " + agent +
                                " (modified=2024-02-29 13:04:05 +0000)"));
    // The missing-entry line is logged as a warning.
    EXPECT_EQ(sink_->lines()[0].flag, LogFlagWarning);
}

// Without an identifier nothing is done: the legacy item stays, no folder is made, no preference
// is set, and the missing identifier is logged as (null).
TEST_F(LoginItems, AProgramWithoutIdentifierRegistersNothing) {
    useBundle("");
    loginItems_->add(bundlePath());
    NUVLoginItemManager::addAppAsLoginItem();

    EXPECT_FALSE(fs::exists(folders_->launchAgents()));
    EXPECT_EQ(loginItems_->paths().size(), 1u);
    EXPECT_THAT(preferences_->copyDomain("", PreferenceUser::Current, PreferenceHost::Any), IsEmpty());
    EXPECT_EQ(subsequentRun(), std::nullopt);
    EXPECT_THAT(logLines(), ElementsAre("[NUVLoginItemManager addAppAsLoginItem] - Cannot register "
                                        "LaunchAgent (missing bundleId/bundlePath). bundleId=(null) "
                                        "bundlePath=" + bundlePath().string()));
}

TEST_F(LoginItems, AFailedWriteStillMarksTheFirstRunDone) {
    // A file where the autostart folder should be: neither the folder nor the entry can be made.
    writeFile(folders_->launchAgents(), "not a folder");
    // Runs the whole first-run path against the blocked folder.
    NUVLoginItemManager::addAppAsLoginItem();

    // SubsequentRun is set even though the write failed.
    EXPECT_THAT(subsequentRun(), Optional(plist::Value(true)));
    const auto lines = logLines();
    std::vector<std::int32_t> errors;
    for (const auto& line : sink_->lines())
        if (line.flag == LogFlagError) errors.push_back(line.flag);
    // Exactly two error lines, one for making the folder and one for writing the entry.
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Create " + folders_->launchAgents().string() + " failed. Error: ")));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Failed to write LaunchAgent: " + agentPath().string())));
}

TEST_F(LoginItems, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    const struct {
        const char* argument;
        const char* quoted;
    } table[] = {
        {"/opt/Nuv/nuv-open", "/opt/Nuv/nuv-open"},
        {"/home/a b/nuv-open", "\"/home/a b/nuv-open\""},
        {"/x/$HOME`id`/\"q\"\\", "\"/x/\\$HOME\\`id\\`/\\\"q\\\"\\\\\""},
        {"/x/100%/nuv-open", "/x/100%%/nuv-open"},
        {"/x/it's;&|<>~*?#()", "\"/x/it's;&|<>~*?#()\""},
        {"", "\"\""},
    };
    for (const auto& row : table) EXPECT_EQ(quoteDesktopExecArgument(row.argument), row.quoted) << row.argument;
    // escapeDesktopString works at the key-file level: backslash, newline and tab become \\, \n
    // and \t.
    EXPECT_EQ(escapeDesktopString("a\\b\nc\td"), "a\\\\b\\nc\\td");

    // The written entry gives a launcher back exactly the arguments it was made from.
    const fs::path odd = root_.path() / "we\"ird $dir\\ 100% (x)\nline";
    Platform::setMainBundle(Bundle(odd / "Nuv Edit.app", {{"CFBundleIdentifier", kAppId}}));
    // Writes the entry directly, without the first-run check.
    NUVLoginItemManager::addLaunchdPlistFile(kAppId);
    EXPECT_THAT(execArgv(agentPath()), ElementsAre((odd / "nuv-open").string(), "-b", kAppId));
}

TEST_F(LoginItems, RemovesTheEntryByIdentifier) {
    writeFile(agentPath(), "entry");
    const fs::path other = folders_->launchAgents() / "com.nuv.Nuv-Local-Com-Server.launch.desktop";
    writeFile(other, "other");

    NUVLoginItemManager::deleteAppFromLaunchAgentsWithId(kAppId);
    // The second removal finds nothing and logs that instead of an error; the other program's
    // entry is never touched.
    NUVLoginItemManager::deleteAppFromLaunchAgentsWithId(kAppId);

    EXPECT_FALSE(fs::exists(agentPath()));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_THAT(logLines(),
                ElementsAre("[NUVLoginItemManager deleteAppFromLaunchAgentsWithId] - Removed LaunchAgent: " +
                                agentPath().string(),
                            "[NUVLoginItemManager deleteAppFromLaunchAgentsWithId] - No LaunchAgent to remove: " +
                                agentPath().string()));
}

TEST_F(LoginItems, AFailedRemovalIsLoggedWithTheError) {
    fs::create_directories(agentPath() / "inside");  // a folder cannot be unlinked
    NUVLoginItemManager::deleteAppFromLaunchAgentsWithId(kAppId);

    EXPECT_TRUE(fs::exists(agentPath()));
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(sink_->lines()[0].flag, LogFlagError);
    // The line carries the path, then after "Error: " a description whose NSFilePath entry repeats
    // the path.
    EXPECT_THAT(lines[0], ::testing::StartsWith("[NUVLoginItemManager deleteAppAsLoginItemWithId] - failed "
                                                "to remove plist: " + agentPath().string() + " Error: "));
    EXPECT_THAT(lines[0], HasSubstr("{NSFilePath = \"" + agentPath().string() + "\";}"));
}

// Identifiers that contain ".." are not joined into a path. The file beside the autostart folder
// is neither removed nor written, and every line except the Writing one is an error.
TEST_F(LoginItems, IdentifiersThatAreNoFileNameTouchNothingOutsideTheFolder) {
    const fs::path outside = folders_->launchAgents().parent_path() / "x.launch.desktop";
    writeFile(outside, "keep");
    NUVLoginItemManager::deleteAppFromLaunchAgentsWithId("../x");
    NUVLoginItemManager::addLaunchdPlistFile("../y");

    EXPECT_EQ(readFile(outside), "keep");
    EXPECT_FALSE(fs::exists(folders_->launchAgents().parent_path() / "y.launch.desktop"));
    for (const auto& line : sink_->lines())
        if (line.text.find("Writing LaunchAgent") == std::string::npos) {
            EXPECT_EQ(line.flag, LogFlagError) << line.text;
        }
}

// With the legacy list unopenable, the bundle's item survives. An empty identifier or an empty
// path stops before any folder is made, and the empty path is logged as (null).
TEST_F(LoginItems, AnUnopenableListOrAnEmptyIdentifierChangesNothing) {
    loginItems_->add(bundlePath());
    loginItems_->setOpenable(false);
    NUVLoginItemManager::deleteAppFromLoginItemWithPath(bundlePath());
    NUVLoginItemManager::addLaunchdPlistFile("");
    NUVLoginItemManager::addAppAsLoginItemWithIdAndPath(kAppId, "");

    EXPECT_EQ(loginItems_->paths().size(), 1u);
    EXPECT_FALSE(fs::exists(folders_->launchAgents()));
    EXPECT_THAT(logLines(),
                ElementsAre("[NUVLoginItemManager deleteAppFromLoginItemWithPath] - start (appPath=" +
                                bundlePath().string() + ")",
                            "[NUVLoginItemManager addLaunchdPlistFile] - Cannot write LaunchAgent (missing appId)",
                            "[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - start (appId=com.nuv.Nuv-Edit "
                            "appPath=(null))",
                            "[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - Cannot register LaunchAgent "
                            "(missing appId/appPath). appId=com.nuv.Nuv-Edit appPath=(null)"));
}

// NoLegacyLoginItems returns an empty but present snapshot, and resolves no index.
TEST(NoLegacyLoginItems, FindsNone) {
    NoLegacyLoginItems list;
    EXPECT_THAT(list.snapshot(), Optional(IsEmpty()));
    EXPECT_EQ(list.resolve(1), std::nullopt);
}

}  // namespace
}  // namespace nuv
