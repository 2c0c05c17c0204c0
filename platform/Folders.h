#pragma once

#include <filesystem>
#include <string_view>

namespace nuv {

// The user and system folders the suite names, by their role. Relative paths
// below these roots stay exactly as the system names them ("Logs/Nuv/Nuv Edit",
// "Nuv/Nuv Edit/Documents", ...).
class Folders {
public:
    virtual ~Folders() = default;

    // The user's home folder.
    virtual std::filesystem::path home() const = 0;
    // The user's Application Support folder.
    virtual std::filesystem::path applicationSupport() const = 0;
    // The user's Logs folder (programs log under "Nuv/<program>" in it).
    virtual std::filesystem::path logs() const = 0;
    // The current user's preferences folder.
    virtual std::filesystem::path preferences() const = 0;
    // The any-user preferences folder (written only by an administrator).
    virtual std::filesystem::path anyUserPreferences() const = 0;
    // Where per-user launch agents (login items) lie.
    virtual std::filesystem::path launchAgents() const = 0;
    // The user's desktop.
    virtual std::filesystem::path desktop() const = 0;
    // The user's Internet Plug-Ins folder.
    virtual std::filesystem::path internetPlugIns() const = 0;
    // The container of an application group, e.g. "T4KQ9WZR2J.com.nuv.tools".
    // The group name must be a single path component.
    virtual std::filesystem::path groupContainer(std::string_view group) const = 0;
    // Where the crash reporter writes its reports.
    virtual std::filesystem::path crashReports() const = 0;
    // The machine's local Applications folder.
    virtual std::filesystem::path localApplications() const = 0;
    // The machine's system-wide Library folder.
    virtual std::filesystem::path systemLibrary() const = 0;
};

// True when `name` can stand as one component of a path: not empty, not "."
// or "..", and free of "/" and NUL.
bool isSinglePathComponent(std::string_view name);

}  // namespace nuv
