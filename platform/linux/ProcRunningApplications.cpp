#include "platform/linux/ProcRunningApplications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/Bundle.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/XdgFolders.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// The launcher ends at once; this only guards against one that hangs.
constexpr std::chrono::seconds LauncherTimeLimit{30};

std::optional<int> processIdOf(const std::string& name) {
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Field 22 of /proc/<pid>/stat, counted after the command name in brackets
// (which may itself hold blanks and brackets); 0 for a process that is gone.
std::uint64_t startTimeOf(int pid) {
    // A process that ends while its stat is read fails the read (ESRCH).
    const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // A process that has ended and waits to be reaped runs no more.
    if (!(fields >> field) || field == "Z" || field == "X") return 0;
    for (int i = 4; i <= 22 && fields >> field; ++i) {
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace

ProcRunningApplications::ProcRunningApplications(fs::path launcher) : launcher_(std::move(launcher)) {}

void ProcRunningApplications::setInstallationFolders(std::vector<fs::path> folders) {
    installationFolders_ = std::move(folders);
}

std::vector<fs::path> ProcRunningApplications::installationFolders() const {
    if (installationFolders_) return *installationFolders_;
    std::vector<fs::path> folders;
    if (const fs::path launcher = launcherPath(); !launcher.empty()) folders.push_back(launcher.parent_path());
    const XdgFolders xdg;
    if (!xdg.applicationSupport().empty()) folders.push_back(xdg.applicationSupport() / "Nuv" / "Nuv Edit");
    folders.push_back(xdg.localApplications());
    return folders;
}

std::optional<RunningApplication> ProcRunningApplications::applicationOfProcess(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat info {};
    if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc + "/exe", ec);
    if (ec || exe.empty()) return std::nullopt;  // kernel threads, gone, not ours
    // A program whose file was replaced while it runs keeps its name.
    constexpr std::string_view deleted = " (deleted)";
    if (std::string text = exe.string(); text.ends_with(deleted)) {
        text.resize(text.size() - deleted.size());
        exe = text;
    }
    RunningApplication app;
    app.processIdentifier = pid;
    app.startTime = startTimeOf(pid);
    if (app.startTime == 0) return std::nullopt;  // ended meanwhile
    app.executablePath = exe;
    app.localizedName = exe.filename().string();
    if (auto bundle = Bundle::containingExecutable(exe)) {
        app.bundleIdentifier = bundle->identifier();
        app.bundlePath = bundle->bundlePath();
    }
    return app;
}

std::vector<RunningApplication> ProcRunningApplications::runningApplications() {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        if (auto pid = processIdOf(entry.path().filename().string())) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<RunningApplication> apps;
    for (int pid : pids) {
        if (auto app = applicationOfProcess(pid)) apps.push_back(std::move(*app));
    }
    // This installation's programs: their executables lie in its folders.
    // (An executable removed since it started names the place it ran from,
    // whose folders above are still compared.)
    const std::vector<fs::path> folders = installationFolders();
    for (RunningApplication& app : apps) {
        app.ofAnotherInstallation = std::none_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
            return liesWithinFolder(app.executablePath, folder);
        });
    }
    // The user's other sessions (another login, a private bus) run programs
    // of the same names: this session's, those that own their bundle
    // identifier on this bus, come first, so that a search by name finds them.
    std::map<std::string, int> owners;
    for (const RunningApplication& app : apps)
        if (!app.bundleIdentifier.empty() && !owners.count(app.bundleIdentifier))
            owners[app.bundleIdentifier] = ownerProcess(app.bundleIdentifier);
    std::stable_partition(apps.begin(), apps.end(), [&](const RunningApplication& app) {
        const auto owner = owners.find(app.bundleIdentifier);
        return owner != owners.end() && owner->second == app.processIdentifier;
    });
    std::stable_partition(apps.begin(), apps.end(),
                          [](const RunningApplication& app) { return !app.ofAnotherInstallation; });
    return apps;
}

std::vector<RunningApplication> ProcRunningApplications::runningApplicationsWithBundleIdentifier(
    const std::string& bundleIdentifier) {
    std::vector<RunningApplication> found;
    if (bundleIdentifier.empty()) return found;
    // The owner of the name has finished launching and comes first, whether
    // or not it lies in a bundle; then those still starting.
    const int owner = ownerProcess(bundleIdentifier);
    if (owner > 0) {
        if (auto app = applicationOfProcess(owner)) {
            app->bundleIdentifier = bundleIdentifier;
            const auto folders = installationFolders();
            app->ofAnotherInstallation = std::none_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
                return liesWithinFolder(app->executablePath, folder);
            });
            found.push_back(std::move(*app));
        }
    }
    for (auto& app : runningApplications()) {
        if (app.bundleIdentifier == bundleIdentifier && app.processIdentifier != owner)
            found.push_back(std::move(app));
    }
    return found;
}

bool ProcRunningApplications::isFinishedLaunching(const RunningApplication& application) {
    if (application.processIdentifier <= 0) return false;
    // Still the same process?
    const std::uint64_t started = startTimeOf(application.processIdentifier);
    if (started == 0 || started != application.startTime) return false;
    // One that has begun to end (its executable is let go before its bus
    // connection) is no longer listed, and has not finished launching either.
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(application.processIdentifier) + "/exe", ec).empty()) return false;
    if (application.bundleIdentifier.empty()) return true;
    return ownerProcess(application.bundleIdentifier) == application.processIdentifier;
}

std::optional<RunningApplication> ProcRunningApplications::applicationOwningBundleIdentifier(
    const std::string& bundleIdentifier) {
    const int owner = ownerProcess(bundleIdentifier);
    if (owner <= 0) return std::nullopt;
    auto app = applicationOfProcess(owner);
    if (app) app->bundleIdentifier = bundleIdentifier;
    return app;
}

bool ProcRunningApplications::terminate(const RunningApplication& application) {
    if (application.processIdentifier <= 0) return false;
    // A process id reused by another process since the listing is left alone.
    const std::uint64_t started = startTimeOf(application.processIdentifier);
    if (started == 0 || started != application.startTime) return false;
    return ::kill(application.processIdentifier, SIGTERM) == 0;
}

bool ProcRunningApplications::forceTerminate(const RunningApplication& application) {
    if (application.processIdentifier <= 0) return false;
    // The descriptor pins the process it was opened on: when the start time
    // read after opening it still matches, the signal can reach no other.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, application.processIdentifier, 0));
    if (pidfd < 0) return false;
    bool sent = false;
    const std::uint64_t started = startTimeOf(application.processIdentifier);
    if (started != 0 && started == application.startTime) {
        // Only this user's processes are listed; the kernel checks it again.
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    }
    ::close(pidfd);
    return sent;
}

LaunchOutput ProcRunningApplications::openApplication(const fs::path& bundlePath) {
    LaunchOutput out;
    const fs::path launcher = launcherPath();
    if (launcher.empty()) {
        out.errorOutput = "nuv-open lies beside the program's bundle, and this program lies in none";
        return out;
    }
    ChildOutput child = runChild(launcher, {bundlePath.string()}, LauncherTimeLimit);
    out.started = child.started;
    out.exitStatus = child.exitStatus;
    out.output = std::move(child.output);
    out.errorOutput = child.started ? std::move(child.errorOutput) : child.error.description();
    return out;
}

bool ProcRunningApplications::launchApplication(const fs::path& bundlePath, const std::vector<std::string>& arguments,
                                                Error* error) {
    const auto bundle = Bundle::atPath(bundlePath);
    const fs::path executable = bundle ? bundle->executablePath() : fs::path();
    std::error_code ec;
    if (executable.empty() || !fs::is_regular_file(fs::symlink_status(executable, ec))) {
        return Error::report(error, errnoError("no executable in the bundle " + bundlePath.string(), ENOENT));
    }
    const int pid = spawnDetached(executable, arguments, error);
    if (pid < 0) return false;
    // The child has a session of its own and outlives this process; while we
    // live, a thread of ours reaps it so that it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

int ProcRunningApplications::ownerProcess(const std::string& wellKnownName) {
    if (wellKnownName.empty()) return 0;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 0;
    // A message of its own on the connection, which any thread may use (the
    // bus's interface object is not for several threads at once).
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
    call << QString::fromStdString(wellKnownName);
    QDBusReply<uint> pid = bus.call(call);
    return pid.isValid() ? static_cast<int>(pid.value()) : 0;
}

fs::path ProcRunningApplications::launcherPath() const {
    if (!launcher_.empty()) return launcher_;
    const fs::path bundle = Platform::mainBundle().bundlePath();
    if (bundle.empty()) return {};
    return bundle.parent_path() / "nuv-open";
}

}  // namespace nuv
