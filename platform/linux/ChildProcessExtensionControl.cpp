/*
 * Turns the suite's known extensions on and off by running each one's own executable with
 * "--enable" or "--disable". An identifier is first matched against a fixed table, which gives the
 * bundle's place under the applications folder. executableOf then opens that bundle, checks its
 * identifier and finds a regular executable file, and run starts it under the time limit and turns
 * its exit into an Error. Turning off falls back to removing the bus activation file when the
 * executable is gone or fails, so the bus stops starting it either way.
 */
#include "platform/linux/ChildProcessExtensionControl.h"

#include <cerrno>
#include <system_error>

#include "common/NuvIdentifiers.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/linux/ProcSpawn.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// What is kept of the extension's standard error in an error's message.
constexpr std::size_t kErrorOutputShown = 2048;

// One row of the table: an identifier plus the two bundle names that, joined under the
// applications folder, give the extension's bundle path.
struct KnownExtension {
    const char* identifier;
    const char* application;  // the bundle that carries it, in the install folder
    const char* bundle;       // its bundle in that bundle's Contents/PlugIns
};

constexpr KnownExtension kExtensions[] = {
    {kNuvEditFinderExtensionBundleIdentifier, "Nuv Edit.app", "NuvEditFinderExtension.appex"},
};

// A linear scan of kExtensions by exact string comparison; null for any identifier not in the
// table.
const KnownExtension* knownExtension(const std::string& identifier) {
    for (const KnownExtension& known : kExtensions)
        if (identifier == known.identifier) return &known;
    return nullptr;
}

Error unknownExtension(const std::string& identifier) {
    return errnoError("no extension of the suite has the identifier \"" + identifier + "\"", ENOENT);
}

}  // namespace

ChildProcessExtensionControl::ChildProcessExtensionControl(fs::path applications,
                                                           std::chrono::milliseconds timeLimit)
    : applications_(std::move(applications)), timeLimit_(timeLimit) {}

std::optional<fs::path> ChildProcessExtensionControl::extensionBundlePath(const fs::path& applications,
                                                                          const std::string& identifier) {
    const KnownExtension* known = knownExtension(identifier);
    if (!known) return std::nullopt;
    return applications / known->application / "Contents" / "PlugIns" / known->bundle;
}

fs::path ChildProcessExtensionControl::activationFilePath(const std::string& identifier) {
    // The session bus looks for activation files in "<data home>/dbus-1/services",
    // and the data home is what the Folders port calls Application Support.
    return Platform::folders().applicationSupport() / "dbus-1" / "services" / (identifier + ".service");
}

std::optional<fs::path> ChildProcessExtensionControl::executableOf(const std::string& identifier,
                                                                   Error* error) const {
    // An empty applications_ means the default install folder, looked up again at every call
    // rather than fixed at construction.
    const fs::path applications =
        applications_.empty() ? Platform::folders().applicationSupport() / "Nuv" / "Nuv Edit" : applications_;
    const auto bundlePath = extensionBundlePath(applications, identifier);
    if (!bundlePath) {
        Error::report(error, unknownExtension(identifier));
        return std::nullopt;
    }
    const auto bundle = Bundle::atPath(*bundlePath);
    // A bundle at the expected place that carries another identifier is treated like no bundle at
    // all.
    if (!bundle || bundle->identifier() != identifier) {
        Error::report(error, errnoError("no extension \"" + identifier + "\" at " + bundlePath->string(), ENOENT));
        return std::nullopt;
    }
    const fs::path executable = bundle->executablePath();
    std::error_code ec;
    // symlink_status does not follow links, so a linked executable fails here; when the status
    // cannot be read it reports no type and the test fails too.
    if (executable.empty() || !fs::is_regular_file(fs::symlink_status(executable, ec))) {
        Error::report(error, errnoError("no executable in the extension " + bundlePath->string(), ENOENT));
        return std::nullopt;
    }
    return executable;
}

bool ChildProcessExtensionControl::run(const fs::path& executable, const char* argument, Error* error) const {
    ChildOutput child = runChild(executable, {argument}, timeLimit_);
    // runChild's own error says why the process could not be started.
    if (!child.started) return Error::report(error, child.error);
    if (child.timedOut)
        return Error::report(error, errnoError(executable.filename().string() + " " + argument +
                                                   " did not end in time", ETIMEDOUT));
    if (child.exitStatus != 0) {
        // Only the first 2048 bytes of standard error are kept, then trailing newlines and
        // carriage returns are trimmed, so "bad\n" ends the message as ": bad"; a negative exit
        // status is reported as an end by a signal.
        std::string said = child.errorOutput.substr(0, kErrorOutputShown);
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        return Error::report(error, Error("NuvExtensionControl", child.exitStatus,
                                          executable.filename().string() + " " + argument + " failed" +
                                              (child.exitStatus < 0 ? " (ended by a signal)" : "") +
                                              (said.empty() ? "" : ": " + said)));
    }
    return true;
}

bool ChildProcessExtensionControl::useExtension(const std::string& identifier, Error* error) {
    const auto executable = executableOf(identifier, error);
    if (!executable) return false;
    return run(*executable, "--enable", error);
}

bool ChildProcessExtensionControl::ignoreExtension(const std::string& identifier, Error* error) {
    // An unknown identifier fails before anything is run or removed, so no unrelated activation
    // file is touched.
    if (!knownExtension(identifier)) return Error::report(error, unknownExtension(identifier));
    Error failure;
    const auto executable = executableOf(identifier, &failure);
    if (executable && run(*executable, "--disable", &failure)) return true;
    // The extension is gone or could not turn itself off: its activation file
    // goes here, so that the bus starts it no more.
    std::error_code ec;
    const fs::path activation = activationFilePath(identifier);
    // remove reports no error when the file is already absent, so a missing activation file does
    // not fail this call.
    fs::remove(activation, ec);
    if (ec) return Error::report(error, errnoError("cannot remove " + activation.string(), ec.value()));
    // An extension that is there but failed still reports its failure.
    if (executable) return Error::report(error, failure);
    return true;
}

}  // namespace nuv
