// nuv-open: starts an application bundle, detached from the caller.
//
//   nuv-open <bundle path>
//   nuv-open -b <bundle identifier>
//
// Before anything else it finishes an update or rollback of the suite in its
// folder that was cut short (the installer killed), and registers the
// file-manager extension again where a run cut short left it off (the update
// had turned it off): the login entries run nuv-open, so the next login
// starts a complete suite. One that finds the update being finished (both
// login entries run at once) waits for it before it looks for its bundle.
// One that finds the suite being removed waits for the removal to end, and
// then finds nothing to start.
//
// With -b the bundle is looked for, by its identifier compared exactly, among
// the bundles of the folder nuv-open lies in, then of the local Applications
// folder. A program that already runs (it owns its bundle identifier on the
// session bus) is left as it is; a session bus that takes the connection and
// does not answer within ten seconds counts as none. Prints an error and exits 1 when it cannot
// start the program, 2 on a wrong command line.

#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Nuv Tools Install/Nuv Tools Install Source/NVExtensionRegistration.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallLocations.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInterruptedUpdate.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVRemovalMarker.h"
#include "common/NuvIdentifiers.h"
#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/linux/ChildProcessExtensionControl.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/SessionBusProbe.h"
#include "platform/linux/XdgFolders.h"

namespace fs = std::filesystem;

namespace {

// How long a removal may take: it waits up to a minute for another run's
// removal lock and up to twenty seconds, twice, for programs to end, then
// copies unsent edits to the desktop.
constexpr std::chrono::minutes kRemovalPatience{3};

int usage() {
    std::fputs("usage: nuv-open <bundle path>\n       nuv-open -b <bundle identifier>\n", stderr);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "nuv-open: %s\n", message.c_str());
    return 1;
}

// The folder nuv-open lies in. /proc gives it with every link resolved; the
// installer names the install folder as the user's folders do, perhaps
// through a link, and keeps its run lock and the extension's marker beside
// that name: where the two are one folder, the installer's name is taken.
fs::path ownFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return nuv::installFolderFor(exe.parent_path(), nuv::XdgFolders());
}

// The bundles of one folder, in name order.
std::vector<fs::path> bundlesIn(const fs::path& folder) {
    std::vector<fs::path> bundles;
    std::error_code ec;
    if (folder.empty()) return bundles;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".app" && entry.is_directory(ec)) bundles.push_back(entry.path());
    }
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

std::optional<nuv::Bundle> findByIdentifier(const std::string& identifier) {
    for (const fs::path& folder : {ownFolder(), nuv::XdgFolders().localApplications()}) {
        for (const fs::path& path : bundlesIn(folder)) {
            auto bundle = nuv::Bundle::atPath(path);
            if (bundle && bundle->identifier() == identifier) return bundle;
        }
    }
    return std::nullopt;
}

// The update turned the extension off before it moved anything; the suite
// it finished or restored has it on. True when its registration was written
// (or the suite has no extension to register).
bool registerExtension(const fs::path& folder, nuv::NVInterruptedUpdateOutcome& outcome) {
    nuv::Error error;
    const bool done =
        nuv::ChildProcessExtensionControl(folder).useExtension(nuv::kNuvEditFinderExtensionBundleIdentifier, &error);
    outcome.notes.push_back(done ? "registered the file-manager extension"
                                 : "cannot register the file-manager extension: " + error.description());
    return nuv::registrationSettled(done, error);
}

}  // namespace

int main(int argc, char** argv) {
    // A bus that takes the connection and never answers (a wedged daemon at
    // login) would hold every look at it for ever, here and in what this
    // starts: it is probed with a bound first, and one that does not answer
    // counts as none.
    nuv::settleSessionBus();
    const fs::path folder = ownFolder();
    // A removal quits the suite's programs and then deletes them: one started
    // meanwhile would run on from deleted files. Once the removal has ended,
    // the suite is gone and there is nothing to start.
    const auto removal = nuv::waitForRemoval(folder, kRemovalPatience, [] {
        std::fputs("nuv-open: the suite is being removed; waiting for the removal to end\n", stderr);
    });
    if (removal == nuv::NVRemovalWait::StillRunning)
        return fail("the suite is still being removed; nothing was started");
    const auto repair = nuv::finishInterruptedUpdate(
        folder, [&](nuv::NVInterruptedUpdateOutcome& outcome) { return registerExtension(folder, outcome); });
    for (const std::string& note : repair.notes) std::fprintf(stderr, "nuv-open: %s\n", note.c_str());

    std::optional<nuv::Bundle> bundle;
    if (argc == 3 && std::string_view(argv[1]) == "-b") {
        if (!*argv[2]) return usage();
        bundle = findByIdentifier(argv[2]);
        if (!bundle) return fail(std::string("no application with the bundle identifier ") + argv[2]);
    } else if (argc == 2 && *argv[1] && argv[1][0] != '-') {
        nuv::Error error;
        bundle = nuv::Bundle::atPath(fs::absolute(argv[1]), &error);
        if (!bundle) return fail(std::string("not an application bundle: ") + argv[1]);
    } else {
        return usage();
    }

    const fs::path executable = bundle->executablePath();
    if (executable.empty()) return fail("the bundle names no executable: " + bundle->bundlePath().string());
    if (::access(executable.c_str(), X_OK) != 0)
        return fail("cannot run " + executable.string() + ": " + nuv::errnoError("access", errno).message);

    // The bus answers need an application object.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    if (nuv::ProcRunningApplications::ownerProcess(bundle->identifier()) > 0) return 0;

    nuv::Error error;
    if (nuv::spawnDetached(executable, {}, &error) < 0) return fail("cannot start " + executable.string() + ": " + error.message);
    return 0;
}
