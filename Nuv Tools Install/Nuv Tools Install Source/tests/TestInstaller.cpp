#include "TestInstaller.h"

#include <fcntl.h>
#include <spawn.h>

#include <stdexcept>

#include "platform/PropertyList.h"

// The process environment, passed unchanged to each spawned child.
extern char** environ;

namespace nuv::testing {
namespace fs = std::filesystem;

namespace {

// The bundle name and the executable key both take `name`, so the executable copied under that
// name is the one the bundle points to; both version keys take `version`.
void writeInfo(const fs::path& contents, const std::string& name, const std::string& identifier,
               const std::string& version, bool exitsAtOnce) {
    plist::Dictionary info{{"CFBundleIdentifier", identifier},
                           {"CFBundleName", name},
                           {"CFBundleExecutable", name},
                           {"CFBundlePackageType", "APPL"},
                           {"CFBundleShortVersionString", version},
                           {"CFBundleVersion", version}};
    if (exitsAtOnce) info.emplace("NuvTestAppLifetimeMs", "0");
    fs::create_directories(contents);
    // A failed write throws, so set-up stops instead of going on with a bundle that has no
    // Info.plist.
    if (!plist::writeFileAtomically(contents / "Info.plist", plist::Value(std::move(info))))
        throw std::runtime_error("cannot write " + (contents / "Info.plist").string());
}

}  // namespace

std::vector<StandIn> suiteStandIns(const std::string& version) {
    return {{"Nuv Edit", "com.Nuv.Nuv-Edit", version},
            {"Nuv Device Trust", "com.nuv.Nuv-Device-Trust", version},
            {"Nuv Local Com Server", "com.nuv.Nuv-Local-Com-Server", version},
            {"Nuv Tools Pendra", "com.Nuv.NuvToolsPendra", version}};
}

fs::path testAppBundle() { return fs::path(NUV_APPLICATIONS_DIR) / "Nuv Test App.app"; }
fs::path builtLauncher() { return fs::path(NUV_APPLICATIONS_DIR) / "nuv-open"; }

void writeStandIn(const fs::path& bundlePath, const StandIn& standIn) {
    const fs::path source = testAppBundle();
    const fs::path contents = bundlePath / "Contents";
    fs::create_directories(contents / "MacOS");
    // copy_file with default options throws when the target already exists, which is why
    // bundlePath must not exist yet.
    fs::copy_file(source / "Contents" / "MacOS" / "Nuv Test App", contents / "MacOS" / standIn.name);
    if (fs::exists(source / "Contents" / "Resources"))
        fs::copy(source / "Contents" / "Resources", contents / "Resources", fs::copy_options::recursive);
    if (fs::exists(source / "Contents" / "Frameworks"))
        fs::copy(source / "Contents" / "Frameworks", contents / "Frameworks", fs::copy_options::recursive);
    writeInfo(contents, standIn.name, standIn.identifier, standIn.shortVersion, standIn.exitsAtOnce);
}

fs::path assembleTestInstaller(const fs::path& folder, const std::vector<StandIn>& standIns,
                               const std::string& installerVersion) {
    const fs::path bundle = folder / "Nuv Tools Installer.app";
    const fs::path resources = bundle / "Contents" / "Resources";
    fs::create_directories(resources);
    writeInfo(bundle / "Contents", "Nuv Tools Installer", "com.nuv.Nuv-Edit-Installer", installerVersion, false);
    for (const StandIn& standIn : standIns) writeStandIn(resources / (standIn.name + ".app"), standIn);
    fs::copy_file(builtLauncher(), resources / "nuv-open");
    return bundle;
}

// The argv pointers point into `words`, which lives until after posix_spawn returns. The file
// actions are destroyed whether or not the spawn succeeds; -1 is returned on failure. The errors
// file is created or truncated with mode 0600.
pid_t startWithErrorsIn(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return e == 0 ? pid : -1;
}

}  // namespace nuv::testing
