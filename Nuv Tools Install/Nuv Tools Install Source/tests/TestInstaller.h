#pragma once

// A test installer: "Nuv Tools Installer.app" whose Resources hold stand-ins
// of the payload applications (copies of Nuv Test App's bundle under the
// suite's names, identifiers and chosen versions) and nuv-open, laid out as
// the real installer's bundle is.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nuv::testing {

struct StandIn {
    std::string name;          // "Nuv Edit": the bundle "Nuv Edit.app" and its executable
    std::string identifier;    // CFBundleIdentifier
    std::string shortVersion;  // CFBundleShortVersionString (and CFBundleVersion)
    bool exitsAtOnce = false;  // a program that never starts
};

// Nuv Edit, Nuv Device Trust, Nuv Local Com Server and Nuv Tools Pendra at
// `version`.
std::vector<StandIn> suiteStandIns(const std::string& version);

// The build's Nuv Test App bundle and nuv-open.
std::filesystem::path testAppBundle();
std::filesystem::path builtLauncher();

// Writes one stand-in bundle to `bundlePath` (which must not exist).
void writeStandIn(const std::filesystem::path& bundlePath, const StandIn& standIn);

// Builds "<folder>/Nuv Tools Installer.app" with the stand-ins and nuv-open in
// its Resources; answers the bundle's path.
std::filesystem::path assembleTestInstaller(const std::filesystem::path& folder,
                                            const std::vector<StandIn>& standIns,
                                            const std::string& installerVersion = "2.5");

// Starts `program` with `arguments`, standard input and output on /dev/null
// and standard error in the file `errors`; answers its process id, or -1.
pid_t startWithErrorsIn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& errors);

}  // namespace nuv::testing
