#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nuv {

// The program's standard user default that says it has registered its launch
// agent once; absent reads as false.
inline constexpr const char* kUserDefaultsSubsequentRun = "SubsequentRun";

// Makes a program of the suite start again at every login of the user. On a
// program's first run it removes any legacy login item that names its bundle
// and writes its launch agent: an autostart entry in the launch-agents folder
// that runs the suite's launcher with the program's bundle identifier. The
// installer uses it to remove agents and legacy login items. Class operations
// only; no state besides "SubsequentRun". Nothing reports failure to its
// caller: every failure is a log line.
class NUVLoginItemManager {
public:
    // First-run registration of the calling program (its main bundle).
    static void addAppAsLoginItem();
    // Removes legacy login items of `appPath`, then writes the agent of `appId`.
    static void addAppAsLoginItemWithIdAndPath(const std::string& appId,
                                               const std::filesystem::path& appPath);
    // Writes (or overwrites) the agent of `appId`. Its launcher lies in the
    // folder that holds the calling program's main bundle.
    static void addLaunchdPlistFile(const std::string& appId);
    // Removes every legacy login item that resolves to exactly `appPath`.
    static void deleteAppFromLoginItemWithPath(const std::filesystem::path& appPath);
    // Deletes the agent of `appId` when there is one.
    static void deleteAppFromLaunchAgentsWithId(const std::string& appId);

    // "<appId>.launch".
    static std::string launchAgentLabel(std::string_view appId);
    // "<launch-agents folder>/<label>.desktop".
    static std::filesystem::path launchAgentPath(std::string_view appId);
    // The autostart entry that runs "<launcher> -b <appId>".
    static std::string launchAgentContents(std::string_view appId,
                                           const std::filesystem::path& launcher);

    // The launcher's file name; it lies beside the suite's bundles.
    static constexpr const char* kLauncherName = "nuv-open";
};

// One argument of a desktop entry's Exec value, quoted where the Desktop Entry
// rules ask for it ("%" doubled; reserved characters inside double quotes with
// '"', '`', '$' and '\' escaped).
std::string quoteDesktopExecArgument(std::string_view argument);
// A desktop entry's string value with its "\\", "\n", "\t" and "\r" escapes.
std::string escapeDesktopString(std::string_view value);

}  // namespace nuv
