#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ExtensionControl.h"

namespace nuv {

// Extensions as programs of their own inside the installed application's
// bundle: turning one on runs its executable with "--enable", which writes its
// session-bus activation file and file-manager entries and has the bus start
// it; turning it off runs "--disable", which removes them. The executable runs
// from an argument vector, its two output streams drained, under a time limit.
//
// The one extension known is Nuv Edit's file-manager extension,
// "<applications>/Nuv Edit.app/Contents/PlugIns/NuvEditFinderExtension.appex".
// Without it, turning it on fails, and turning it off removes its activation
// file itself ("<data home>/dbus-1/services/<identifier>.service"), so that the
// bus never starts a program that is gone.
class ChildProcessExtensionControl final : public ExtensionControl {
public:
    // `applications` empty: the install folder, "Nuv/Nuv Edit" in the user's
    // Application Support (data home) folder, read at each call.
    explicit ChildProcessExtensionControl(std::filesystem::path applications = {},
                                          std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

    bool useExtension(const std::string& bundleIdentifier, Error* error = nullptr) override;
    bool ignoreExtension(const std::string& bundleIdentifier, Error* error = nullptr) override;

    // The extension's bundle in `applications`; nothing for an identifier that
    // names no extension of the suite.
    static std::optional<std::filesystem::path> extensionBundlePath(const std::filesystem::path& applications,
                                                                    const std::string& bundleIdentifier);
    // The bus activation file of the extension, in the data home.
    static std::filesystem::path activationFilePath(const std::string& bundleIdentifier);

private:
    // The executable of the extension's bundle when it is there, a regular
    // file, and the bundle carries the identifier asked for.
    std::optional<std::filesystem::path> executableOf(const std::string& bundleIdentifier, Error* error) const;
    bool run(const std::filesystem::path& executable, const char* argument, Error* error) const;

    std::filesystem::path applications_;
    std::chrono::milliseconds timeLimit_;
};

}  // namespace nuv
