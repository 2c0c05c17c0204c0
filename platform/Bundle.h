#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/PropertyList.h"

namespace nuv {

struct Error;

// An application bundle: a folder "<Name>.app" (or an app extension's
// "<Name>.appex") with "Contents/Info.plist", the
// executable in "Contents/MacOS/" and resources in "Contents/Resources/".
// A bundle can also be made from an information dictionary alone, which is how
// a test binary outside any bundle is given its identity.
class Bundle {
public:
    Bundle() = default;
    Bundle(std::filesystem::path bundlePath, plist::Dictionary info);

    // Reads "<path>/Contents/Info.plist"; nothing when it is missing or unreadable.
    static std::optional<Bundle> atPath(const std::filesystem::path& bundlePath,
                                        Error* error = nullptr);

    // The bundle that holds `executable` ("X.app/Contents/MacOS/<name>", or
    // "X.appex/..."), if any.
    static std::optional<Bundle> containingExecutable(const std::filesystem::path& executable);

    // The running program's bundle, found from /proc/self/exe; nothing when the
    // program does not lie in one.
    static std::optional<Bundle> ofRunningProgram();

    const std::filesystem::path& bundlePath() const { return path_; }
    const plist::Dictionary& infoDictionary() const { return info_; }

    // Info.plist keys; the empty text when absent.
    std::string identifier() const { return infoString("CFBundleIdentifier"); }
    std::string name() const { return infoString("CFBundleName"); }
    std::string executableName() const { return infoString("CFBundleExecutable"); }
    std::string version() const { return infoString("CFBundleVersion"); }
    std::string shortVersion() const { return infoString("CFBundleShortVersionString"); }
    std::string infoString(std::string_view key) const;

    std::filesystem::path contentsPath() const { return path_ / "Contents"; }
    std::filesystem::path executablePath() const;
    std::filesystem::path resourcesPath() const { return contentsPath() / "Resources"; }
    // "<Resources>/<name>.<ext>" when that file exists.
    std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                         std::string_view ext) const;

private:
    std::filesystem::path path_;
    plist::Dictionary info_;
};

}  // namespace nuv
