/*
 * Manages starting the program at login by writing an XDG autostart desktop entry into the
 * launch-agents folder, and by removing that entry or matching items from the legacy login-items
 * list. addAppAsLoginItem registers only while the kUserDefaultsSubsequentRun preference is unset;
 * on later runs it only logs whether the entry still exists. Registration runs through
 * addAppAsLoginItemWithIdAndPath, which first calls deleteAppFromLoginItemWithPath and then
 * addLaunchdPlistFile. addLaunchdPlistFile builds the text with launchAgentContents and replaces
 * the file atomically. Each file name is launchAgentLabel plus ".desktop", with launchAgentLabel
 * adding ".launch" to the identifier.
 */
#include "common/NUVLoginItemManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/LegacyLoginItems.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {
namespace fs = std::filesystem;
namespace {

// A missing value as the log shows it.
std::string orNull(const std::string& s) {
    // An empty string is logged as "(null)", so a missing value reads differently from an ordinary
    // one.
    return s.empty() ? "(null)" : s;
}

// The platform's date text, in UTC: "2024-02-29 13:04:05 +0000".
std::string dateText(std::time_t seconds) {
    std::tm tm{};
    // gmtime_r gives UTC fields, which is why the format can end in a fixed "+0000". For example,
    // 0 seconds prints as "1970-01-01 00:00:00 +0000".
    gmtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

// A dictionary of texts as the platform prints one: {key = "value"; ...}.
std::string describe(const plist::Dictionary& info) {
    std::string out = "{";
    for (const auto& [key, value] : info)
        out += key + " = \"" + value.toString().value_or("") + "\"; ";
    // Each entry ends in "; ", and this drops the space after the last one: {a = "1"; b = "2";}.
    // With no entries the size is 1, so nothing is dropped and the result is "{}". A value that is
    // not text prints as "".
    if (out.size() > 1) out.pop_back();
    return out + "}";
}

// The agent's file name must stay inside the launch-agents folder.
bool isUsableAppId(std::string_view appId) {
    // The whole file name is tested, suffixes included, because it is the name that
    // addLaunchdPlistFile writes and deleteAppFromLaunchAgentsWithId removes.
    return isSinglePathComponent(NUVLoginItemManager::launchAgentLabel(appId) + ".desktop");
}

}  // namespace

std::string quoteDesktopExecArgument(std::string_view argument) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted as well, so it becomes "" and still stands as one argument in
    // the Exec line.
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        // A percent sign starts a field code in Exec, so it is doubled whether or not the argument
        // is quoted. For example, 50% becomes 50%%.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Inside quotes, these four characters are still special and get a backslash. For example,
        // a b"c becomes "a b\"c".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// This runs over the whole Exec line after quoting, so each quoting backslash appears twice in the
// file. Reading the value back with string unescaping restores the quoted form.
std::string escapeDesktopString(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string NUVLoginItemManager::launchAgentLabel(std::string_view appId) {
    // For example, "a.b" gives "a.b.launch".
    return std::string(appId) + ".launch";
}

fs::path NUVLoginItemManager::launchAgentPath(std::string_view appId) {
    return Platform::folders().launchAgents() / (launchAgentLabel(appId) + ".desktop");
}

std::string NUVLoginItemManager::launchAgentContents(std::string_view appId,
                                                     const fs::path& launcher) {
    // The agent starts the program through the launcher by its identifier, so
    // whichever installed copy carries the identifier starts; it never names
    // the bundle's path.
    const std::string exec = quoteDesktopExecArgument(launcher.native()) + " -b " +
                             quoteDesktopExecArgument(appId);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + escapeDesktopString(launchAgentLabel(appId)) + "\n"
           "Exec=" + escapeDesktopString(exec) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void NUVLoginItemManager::addAppAsLoginItem() {
    const Bundle& bundle = Platform::mainBundle();
    const std::string bundleId = bundle.identifier();
    const std::string bundlePath = bundle.bundlePath().native();
    // Both values are needed: the identifier names the agent file, and the path matches legacy
    // login items.
    if (bundleId.empty() || bundlePath.empty()) {
        NV_LOG_ERROR("[NUVLoginItemManager addAppAsLoginItem] - Cannot register LaunchAgent (missing "
                     "bundleId/bundlePath). bundleId={} bundlePath={}",
                     orNull(bundleId), orNull(bundlePath));
        return;
    }
    UserDefaults defaults = UserDefaults::standard();
    const fs::path agentPath = launchAgentPath(bundleId);

    if (!defaults.boolean(kUserDefaultsSubsequentRun)) {
        NV_LOG_INFO("[NUVLoginItemManager addAppAsLoginItem] - Registering app for login/launchd. "
                    "bundleId={} path={}",
                    bundleId, bundlePath);
        addAppAsLoginItemWithIdAndPath(bundleId, bundlePath);
        // Set whatever the registration achieved: a later run only reports.
        defaults.set(kUserDefaultsSubsequentRun, true);
        return;
    }

    // A check that fails with an error counts as a missing file here, and a missing entry is
    // reported but not written again.
    std::error_code ec;
    if (!fs::exists(agentPath, ec)) {
        NV_LOG_WARNING("[NUVLoginItemManager addAppAsLoginItem] - SubsequentRun is set but "
                       "LaunchAgent is missing. Not re-registering automatically. bundleId={} "
                       "path={} expectedLaunchAgent={}",
                       bundleId, bundlePath, agentPath.string());
        return;
    }
    NV_LOG_INFO("[NUVLoginItemManager addAppAsLoginItem] - Skipping registration (already "
                "registered previously). LaunchAgent exists at: {}",
                agentPath.string());
    struct stat st{};
    // stat is used only to show the modification time. If it fails, only the log line changes.
    if (::stat(agentPath.c_str(), &st) == 0) {
        NV_LOG_INFO("[NUVLoginItemManager addAppAsLoginItem] - LaunchAgent exists: {} (modified={})",
                    agentPath.string(), dateText(st.st_mtim.tv_sec));
    } else {
        NV_LOG_INFO("[NUVLoginItemManager addAppAsLoginItem] - LaunchAgent exists (could not read "
                    "attributes): {}",
                    agentPath.string());
    }
}

void NUVLoginItemManager::addAppAsLoginItemWithIdAndPath(const std::string& appId,
                                                         const fs::path& appPath) {
    NV_LOG_INFO("[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - start (appId={} appPath={})",
                orNull(appId), orNull(appPath.native()));
    if (appId.empty() || appPath.empty()) {
        NV_LOG_ERROR("[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - Cannot register "
                     "LaunchAgent (missing appId/appPath). appId={} appPath={}",
                     orNull(appId), orNull(appPath.native()));
        return;
    }
    // Legacy items for this same path are removed before the agent file is written.
    deleteAppFromLoginItemWithPath(appPath);
    addLaunchdPlistFile(appId);
    NV_LOG_INFO("[NUVLoginItemManager addAppAsLoginItemWithIdAndPath] - finished (appId={})", appId);
}

void NUVLoginItemManager::addLaunchdPlistFile(const std::string& appId) {
    if (appId.empty()) {
        NV_LOG_ERROR("[NUVLoginItemManager addLaunchdPlistFile] - Cannot write LaunchAgent (missing appId)");
        return;
    }
    const std::string label = launchAgentLabel(appId);
    NV_LOG_INFO("[NUVLoginItemManager addLaunchdPlistFile] - Writing LaunchAgent (label={})", label);
    // The identifier is rejected before any folder is created or file is written.
    if (!isUsableAppId(appId)) {
        NV_LOG_ERROR("[NUVLoginItemManager addLaunchdPlistFile] - Cannot write LaunchAgent (appId "
                     "is not a file name): {}",
                     appId);
        return;
    }
    const fs::path bundlePath = Platform::mainBundle().bundlePath();
    if (bundlePath.empty()) {
        NV_LOG_ERROR("[NUVLoginItemManager addLaunchdPlistFile] - Cannot write LaunchAgent (missing "
                     "bundle folder for {})",
                     kLauncherName);
        return;
    }
    // The launcher sits beside the bundle folder. For a bundle at /opt/x/App, this gives /opt/x/
    // followed by kLauncherName.
    const fs::path launcher = bundlePath.parent_path() / kLauncherName;
    const std::string contents = launchAgentContents(appId, launcher);

    const fs::path folder = Platform::folders().launchAgents();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // Unlike the platform's own Library folder, the XDG configuration
        // folder above it may not exist yet on a fresh account.
        if (fs::create_directories(folder, ec); ec) {
            NV_LOG_ERROR("Create {} failed. Error: {}", folder.string(), ec.message());
        } else {
            NV_LOG_INFO("[NUVLoginItemManager addLaunchdPlistFile] - Created LaunchAgents directory: {}",
                        folder.string());
        }
    }

    const fs::path path = folder / (label + ".desktop");
    Error error;
    // The file is written with mode 0644, so its owner can write it and all users can read it.
    if (replaceFileAtomically(path, contents, 0644, &error)) {
        NV_LOG_INFO("[NUVLoginItemManager addLaunchdPlistFile] - LaunchAgent written: {}", path.string());
    } else {
        NV_LOG_ERROR("[NUVLoginItemManager addLaunchdPlistFile] - Failed to write LaunchAgent: {} "
                     "Error: {}",
                     path.string(), error.description());
    }
}

void NUVLoginItemManager::deleteAppFromLoginItemWithPath(const fs::path& appPath) {
    NV_LOG_INFO("[NUVLoginItemManager deleteAppFromLoginItemWithPath] - start (appPath={})",
                orNull(appPath.native()));
    const auto list = legacyLoginItems();
    const auto items = list->snapshot();
    // If the list cannot be read, nothing is removed.
    if (!items) return;
    // The loop runs over the snapshot taken above, and every item that matches is removed, not
    // only the first.
    for (const auto item : *items) {
        const auto resolved = list->resolve(item);
        if (!resolved) continue;
        // Character for character: a path differing in case or form is another item.
        if (resolved->native() != appPath.native()) continue;
        NV_LOG_INFO("[NUVLoginItemManager deleteAppFromLoginItemWithPath] - Removing legacy Login Item entry");
        list->remove(item);
    }
}

void NUVLoginItemManager::deleteAppFromLaunchAgentsWithId(const std::string& appId) {
    if (!isUsableAppId(appId)) {
        NV_LOG_ERROR("[NUVLoginItemManager deleteAppFromLaunchAgentsWithId] - Not a bundle "
                     "identifier: {}",
                     appId);
        return;
    }
    const fs::path path = launchAgentPath(appId);
    std::error_code ec;
    // An error while checking is treated as no file, and it is logged as such.
    if (!fs::exists(path, ec)) {
        NV_LOG_INFO("[NUVLoginItemManager deleteAppFromLaunchAgentsWithId] - No LaunchAgent to remove: {}",
                    path.string());
        return;
    }
    if (::unlink(path.c_str()) == 0) {
        NV_LOG_INFO("[NUVLoginItemManager deleteAppFromLaunchAgentsWithId] - Removed LaunchAgent: {}",
                    path.string());
        return;
    }
    // errno is read straight after unlink, before any logging call can change it.
    Error error = errnoError("Cannot remove " + path.string(), errno);
    error.userInfo["NSFilePath"] = path.string();
    NV_LOG_ERROR("[NUVLoginItemManager deleteAppAsLoginItemWithId] - failed to remove plist: {} "
                 "Error: {} {}",
                 path.string(), error.description(), describe(error.userInfo));
}

}  // namespace nuv
