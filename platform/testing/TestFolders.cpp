/*
 * Gives tests a private scratch folder, and an XdgFolders whose environment lookups come from a
 * fixed map under a chosen root instead of the process environment.
 */
#include "platform/testing/TestFolders.h"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>

namespace nuv::testing {
namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so the
    // buffer becomes the new folder's path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::shared_ptr<XdgFolders> makeTestFolders(const fs::path& root) {
    const fs::path home = root / "home";
    std::map<std::string, std::string> env{
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CONFIG_DIRS", (root / "etc/xdg").string()},
        {"NUV_SYSTEM_ROOT", (root / "opt/Nuv").string()},
    };
    // The map is copied into the lambda, so lookups still work after this function returns; any
    // other name answers nullopt.
    return std::make_shared<XdgFolders>([env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace nuv::testing
