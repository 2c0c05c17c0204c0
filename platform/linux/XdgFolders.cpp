#include "platform/linux/XdgFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace nuv {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> processEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// The XDG rules: a variable that is unset, empty or not absolute is ignored.
fs::path absoluteOr(const std::optional<std::string>& value, const fs::path& fallback) {
    if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
    return fallback;
}

fs::path homeFolder(const XdgFolders::Environment& env) {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    // No HOME: the account database, as the platform does.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

// The desktop from XDG_DESKTOP_DIR or "$XDG_CONFIG_HOME/user-dirs.dirs"
// (XDG_DESKTOP_DIR="$HOME/Desktop"), else "$HOME/Desktop".
fs::path desktopFolder(const XdgFolders::Environment& env, const fs::path& home,
                       const fs::path& configHome) {
    if (auto d = env("XDG_DESKTOP_DIR"); d && !d->empty() && fs::path(*d).is_absolute())
        return fs::path(*d);
    std::ifstream in(configHome / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            if (rest.empty() || rest == "/") return home;  // desktop disabled: the home itself
            return home / fs::path(rest).relative_path();
        }
        if (fs::path(value).is_absolute()) return fs::path(value);
    }
    return home / "Desktop";
}

}  // namespace

XdgFolders::XdgFolders() : XdgFolders(Environment(processEnv)) {}

XdgFolders::XdgFolders(const Environment& env) {
    home_ = homeFolder(env);
    dataHome_ = absoluteOr(env("XDG_DATA_HOME"), home_ / ".local" / "share");
    stateHome_ = absoluteOr(env("XDG_STATE_HOME"), home_ / ".local" / "state");
    configHome_ = absoluteOr(env("XDG_CONFIG_HOME"), home_ / ".config");
    anyUserConfig_ = "/etc/xdg";
    if (auto dirs = env("XDG_CONFIG_DIRS"); dirs && !dirs->empty()) {
        std::string first = dirs->substr(0, dirs->find(':'));
        anyUserConfig_ = absoluteOr(first, anyUserConfig_);
    }
    desktop_ = desktopFolder(env, home_, configHome_);
    systemRoot_ = absoluteOr(env("NUV_SYSTEM_ROOT"), "/opt/Nuv");
}

fs::path XdgFolders::groupContainer(std::string_view group) const {
    // A group name comes from our own constants; anything that could climb out
    // of the containers folder is a programming error.
    if (!isSinglePathComponent(group))
        throw std::invalid_argument("application group name is not a single path component");
    return dataHome_ / "Nuv" / "Group Containers" / std::string(group);
}

}  // namespace nuv
