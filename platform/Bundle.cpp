#include "platform/Bundle.h"

#include <system_error>

#include "platform/Error.h"
#include "platform/Folders.h"

namespace nuv {
namespace fs = std::filesystem;

Bundle::Bundle(fs::path bundlePath, plist::Dictionary info)
    : path_(std::move(bundlePath)), info_(std::move(info)) {}

std::optional<Bundle> Bundle::atPath(const fs::path& bundlePath, Error* error) {
    const fs::path infoPath = bundlePath / "Contents" / "Info.plist";
    std::optional<plist::Value> info = plist::readFile(infoPath, error);
    if (!info) return std::nullopt;
    const plist::Dictionary* dict = info->dictionary();
    if (!dict) {
        Error::report(error, Error("NSCocoaErrorDomain", 259,  // a file of the wrong format
                                   infoPath.string() + ": not a dictionary"));
        return std::nullopt;
    }
    return Bundle(bundlePath, *dict);
}

std::optional<Bundle> Bundle::containingExecutable(const fs::path& executable) {
    // ".../X.app/Contents/MacOS/<name>", or an app extension's ".../X.appex/..."
    const fs::path exe = executable.lexically_normal();
    if (!exe.has_filename()) return std::nullopt;
    const fs::path macos = exe.parent_path();
    if (macos.filename() != "MacOS") return std::nullopt;
    const fs::path contents = macos.parent_path();
    if (contents.filename() != "Contents") return std::nullopt;
    const fs::path bundle = contents.parent_path();
    if ((bundle.extension() != ".app" && bundle.extension() != ".appex") || bundle.stem().empty())
        return std::nullopt;
    return atPath(bundle);
}

std::optional<Bundle> Bundle::ofRunningProgram() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // The kernel marks a program whose file was replaced while it runs (a
    // rebuild, an update); the bundle is still where it was.
    constexpr std::string_view deleted = " (deleted)";
    if (std::string text = exe.string(); text.ends_with(deleted)) {
        text.resize(text.size() - deleted.size());
        exe = text;
    }
    return containingExecutable(exe);
}

std::string Bundle::infoString(std::string_view key) const {
    const plist::Value* value = plist::find(info_, key);
    if (!value || !value->string()) return {};
    return *value->string();
}

fs::path Bundle::executablePath() const {
    const std::string exe = executableName();
    // The executable lies in Contents/MacOS itself; a name that climbs out of
    // it names no executable of this bundle.
    if (path_.empty() || !isSinglePathComponent(exe)) return {};
    return contentsPath() / "MacOS" / exe;
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view ext) const {
    if (path_.empty() || name.empty()) return std::nullopt;
    if (ext.starts_with('.')) ext.remove_prefix(1);
    std::string fileName(name);
    if (!ext.empty()) {
        fileName += '.';
        fileName += ext;
    }
    fs::path candidate = resourcesPath() / fileName;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return std::nullopt;
    return candidate;
}

}  // namespace nuv
