#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/Folders.h"

namespace nuv {

// Folders on the XDG base-directory layout. Each root is resolved once, when
// the object is made, from the environment it is given (the process's own by
// default): HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME,
// XDG_CONFIG_DIRS, the desktop folder of user-dirs.dirs, and NUV_SYSTEM_ROOT
// for the system-wide folders (default /opt/Nuv).
class XdgFolders final : public Folders {
public:
    using Environment = std::function<std::optional<std::string>(const std::string&)>;

    XdgFolders();
    explicit XdgFolders(const Environment& env);

    std::filesystem::path home() const override { return home_; }
    std::filesystem::path applicationSupport() const override { return dataHome_; }
    std::filesystem::path logs() const override { return stateHome_ / "Logs"; }
    std::filesystem::path preferences() const override { return configHome_ / "Nuv" / "Preferences"; }
    std::filesystem::path anyUserPreferences() const override { return anyUserConfig_ / "Nuv" / "Preferences"; }
    std::filesystem::path launchAgents() const override { return configHome_ / "autostart"; }
    std::filesystem::path desktop() const override { return desktop_; }
    std::filesystem::path internetPlugIns() const override { return dataHome_ / "Nuv" / "Internet Plug-Ins"; }
    std::filesystem::path groupContainer(std::string_view group) const override;
    std::filesystem::path crashReports() const override { return stateHome_ / "Nuv" / "CrashReports"; }
    std::filesystem::path localApplications() const override { return systemRoot_ / "Applications"; }
    std::filesystem::path systemLibrary() const override { return systemRoot_ / "Library"; }

private:
    std::filesystem::path home_, dataHome_, stateHome_, configHome_, anyUserConfig_, desktop_,
        systemRoot_;
};

}  // namespace nuv
