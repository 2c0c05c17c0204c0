// The install manager end to end, in-process, over the Linux adapters: one
// table of scenarios, each on a fresh root inside the test's sandbox, with a
// test installer whose payload is stand-ins of the suite's programs. After
// each row the whole state is compared: the trees the installer touches
// (bundles by identifier and version), the preference domains, autostart
// entries, the extension's activation file and the programs that run.

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../InstallerNotifications.h"
#include "../NVExtensionRegistration.h"
#include "../NVFileOps.h"
#include "../NVInstallManager.h"
#include "../NVInstallerPreferenceStepsAdapter.h"
#include "../NVRemovalMarker.h"
#include "TestInstaller.h"
#include "common/NUVLoginItemManager.h"
#include "common/NUVProcessHandler.h"
#include "platform/Bundle.h"
#include "platform/ExtensionControl.h"
#include "platform/FileIO.h"
#include "platform/LegacyLoginItems.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Keychain.h"
#include "platform/linux/ChildProcessExtensionControl.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/FilePreferences.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/ChildProcesses.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryLegacyLoginItems.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::set<std::string>;

constexpr const char* kEdit = "com.Nuv.Nuv-Edit";
constexpr const char* kServer = "com.nuv.Nuv-Local-Com-Server";
constexpr const char* kTrust = "com.nuv.Nuv-Device-Trust";
constexpr const char* kGroup = "T4KQ9WZR2J.com.nuv.tools";
constexpr const char* kSafariExtensionDomain = "com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension";
constexpr const char* kPendraExtensionDomain = "com.Nuv.NuvToolsPendra.PendraExtension";
constexpr const char* kActivationFile = "dbus-1/services/com.Nuv.Nuv-Edit.NuvEditFinderExtension.service";
constexpr const char* kFinderExtensionId = "com.Nuv.Nuv-Edit.NuvEditFinderExtension";

class RecordingController final : public NVInstallerController {
public:
    std::vector<NVWrapUp> wrapUps;
    void showWrapUpPrompt(const NVWrapUp& wrapUp) override { wrapUps.push_back(wrapUp); }
};

struct World;

struct Row {
    std::string name;
    std::vector<testing::StandIn> payload;
    std::function<void(World&)> arrange;
    std::function<NVRunOutcome(World&)> act;
    NVRunOutcome outcome;
    Lines tree;
    Lines preferences;
    Lines running;
    // Wrap-up: none (silent), or the error's code (0: no error) and rollback.
    std::optional<std::int64_t> wrapUpErrorCode;
    std::optional<bool> rollbackCompleted;
    std::function<void(World&)> extra;
};

struct World {
    fs::path root;
    std::shared_ptr<XdgFolders> folders;
    std::shared_ptr<FilePreferences> preferences;
    std::shared_ptr<ProcRunningApplications> applications;
    std::shared_ptr<ManualRunLoop> runLoop;
    std::unique_ptr<NVFileOps> files;
    std::unique_ptr<NVInstallerPreferences> preferenceSteps;
    std::unique_ptr<NVInstallerPreferenceStepsAdapter> steps;
    std::vector<std::string> deviceIdChecks;
    std::shared_ptr<RecordingController> controller;
    std::unique_ptr<NVInstallManager> manager;
    std::vector<double> progress;
    std::vector<std::string> canaries;
    bool busAvailable = true;
    fs::path installer;
    // Programs of another installation of the same user (its own home and
    // bus), by process id.
    std::vector<int> others;
    // Programs of this installation that the installer knows by no name,
    // started by a row, by process id.
    std::vector<int> strays;
    // The manager's pauses; unset: real ones.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Runs each time the extension has been turned off (a test kills the
    // run there).
    std::function<void()> afterExtensionOff;

    fs::path installFolder() const { return folders->applicationSupport() / "Nuv" / "Nuv Edit"; }
};

// ---------------------------------------------------------------- snapshots

std::string describeBundle(const fs::path& path) {
    auto bundle = Bundle::atPath(path);
    if (!bundle) return "bundle ?";
    return "app " + bundle->identifier() + " " + bundle->shortVersion();
}

void listTree(const std::string& label, const fs::path& top, Lines& out) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(top, ec))) return;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = label + "/" + fs::relative(it->path(), top).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(status) && it->path().extension() == ".app") {
            out.insert(rel + " " + describeBundle(it->path()));
            it.disable_recursion_pending();
        } else if (fs::is_directory(status)) {
            out.insert(rel + "/");
        } else {
            out.insert(rel);
        }
    }
}

Lines snapshotTree(World& w) {
    Lines out;
    listTree("Nuv", w.folders->applicationSupport() / "Nuv", out);
    listTree("opt", w.folders->localApplications().parent_path(), out);
    listTree("Desktop", w.folders->desktop(), out);
    listTree("autostart", w.folders->launchAgents(), out);
    std::error_code ec;
    if (fs::exists(w.folders->applicationSupport() / kActivationFile, ec)) out.insert("activation file");
    // Files the suite's programs write elsewhere for the user (the folders
    // they lie in may stay).
    const fs::path config = w.folders->launchAgents().parent_path();
    for (const auto& [label, top] : std::vector<std::pair<std::string, fs::path>>{
             {"data", w.folders->applicationSupport()}, {"config", config}, {"~", w.folders->home()}}) {
        for (const char* sub : {"dbus-1", "nautilus", "kio", "chromium", ".mozilla"}) {
            if (!fs::exists(top / sub, ec)) continue;
            for (fs::recursive_directory_iterator it(top / sub, ec), end; !ec && it != end; it.increment(ec))
                if (!it->is_directory(ec)) out.insert(label + "/" + fs::relative(it->path(), top).string());
        }
    }
    return out;
}

std::string valueText(const plist::Value& v) {
    if (auto s = v.string()) return *s;
    if (auto b = v.boolean()) return *b ? "true" : "false";
    if (auto i = v.integer()) return std::to_string(*i);
    if (auto a = v.array()) {
        std::string t = "[";
        for (const auto& e : *a) t += (t.size() > 1 ? "," : "") + valueText(e);
        return t + "]";
    }
    return "?";
}

Lines snapshotPreferences(World& w) {
    Lines out;
    for (auto domain : {kEdit, kServer, kTrust, kGroup, kSafariExtensionDomain, kPendraExtensionDomain}) {
        w.preferences->synchronize(domain);
        for (const auto& [key, value] : w.preferences->copyDomain(domain, PreferenceUser::Current, PreferenceHost::Any))
            out.insert(std::string(domain) + " " + key + "=" + valueText(value));
    }
    return out;
}

Lines snapshotRunning(World& w) {
    Lines out;
    for (const auto& app : w.applications->runningApplications()) {
        // A program whose bundle is gone (deleted while it ran) still counts.
        if (app.bundlePath.empty() && app.executablePath.string().rfind(w.root.string(), 0) == 0) {
            out.insert("no bundle: " + fs::relative(app.executablePath, w.root).string());
            continue;
        }
        if (app.bundlePath.empty() || app.bundlePath.string().rfind(w.root.string(), 0) != 0) continue;
        if (!w.applications->isFinishedLaunching(app)) continue;
        out.insert(app.bundleIdentifier + " " + fs::relative(app.bundlePath, w.root).string() + " " +
                   describeBundle(app.bundlePath));
    }
    return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return done();
}

// Ends every program started from a row's root and waits for them.
void stopEverything(World& w) {
    auto ours = [&] {
        std::vector<RunningApplication> found;
        for (const auto& app : w.applications->runningApplications())
            if (app.executablePath.string().rfind(w.root.string(), 0) == 0) found.push_back(app);
        return found;
    };
    for (const auto& app : ours()) w.applications->terminate(app);
    EXPECT_TRUE(waitFor([&] { return ours().empty(); })) << "stand-ins still run";
}

// ---------------------------------------------------------------- arranging

const std::string kData = "Nuv";
std::string app(const std::string& name, const std::string& id, const std::string& version,
                const std::string& folder = "Nuv/Nuv Edit") {
    return folder + "/" + name + ".app app " + id + " " + version;
}

Lines installedTree(const std::string& version, bool pendra = true) {
    Lines t = {"Nuv/Nuv Tools Installer.lock", "Nuv/Nuv Edit/", "Nuv/Nuv Edit/Documents/", "Nuv/Nuv Edit/nuv-open",
               app("Nuv Edit", kEdit, version), app("Nuv Device Trust", kTrust, version),
               app("Nuv Local Com Server", kServer, version)};
    if (pendra) t.insert(app("Nuv Tools Pendra", "com.Nuv.NuvToolsPendra", version));
    return t;
}

Lines installedPreferences() {
    return {std::string(kEdit) + " RolloutID=42", std::string(kEdit) + " SubsequentRun=false",
            std::string(kServer) + " SubsequentRun=false", std::string(kTrust) + " SubsequentRun=false",
            std::string(kGroup) + " installationID=5E1F0000-0000-4000-8000-000000000001",
            std::string(kGroup) + " installationType=Dmg"};
}

Lines runningAt(const std::string& version, bool pendra = false, const std::string& home = "home") {
    const std::string base = home + "/.local/share/Nuv/Nuv Edit/";
    Lines r = {std::string(kEdit) + " " + base + "Nuv Edit.app app " + kEdit + " " + version,
               std::string(kServer) + " " + base + "Nuv Local Com Server.app app " + kServer + " " + version};
    if (pendra)
        r.insert("com.Nuv.NuvToolsPendra " + base + "Nuv Tools Pendra.app app com.Nuv.NuvToolsPendra " + version);
    return r;
}

// A previous per-user installation at 2.4, its Nuv Edit and server running.
void previousInstallation(World& w, bool start = true) {
    for (const auto& s : testing::suiteStandIns("2.4"))
        testing::writeStandIn(w.installFolder() / (s.name + ".app"), s);
    fs::create_directories(w.installFolder() / "Documents");
    fs::copy_file(testing::builtLauncher(), w.installFolder() / "nuv-open");
    if (!start) return;
    NUVProcessHandler::launchAppAtPath((w.installFolder() / "Nuv Edit.app").string());
    NUVProcessHandler::launchAppAtPath((w.installFolder() / "Nuv Local Com Server.app").string());
    ASSERT_TRUE(waitFor([&] { return snapshotRunning(w) == runningAt("2.4"); })) << "the previous programs run";
}

// The same user's other installation: its own home under the row's root,
// its Nuv Edit and server running, each on a bus of its own.
void otherInstallation(World& w) {
    const fs::path folder = w.root / "other-home" / ".local/share/Nuv/Nuv Edit";
    for (const auto& s : testing::suiteStandIns("2.3")) testing::writeStandIn(folder / (s.name + ".app"), s);
    for (const char* name : {"Nuv Edit", "Nuv Local Com Server"}) {
        const fs::path executable = folder / (std::string(name) + ".app") / "Contents" / "MacOS" / name;
        Error error;
        ASSERT_GT(spawnDetached("/usr/bin/dbus-run-session", {"--", executable.string()}, &error), 0) << error.message;
    }
    auto running = [&] {
        std::vector<int> found;
        for (const auto& app : w.applications->runningApplications())
            if (app.executablePath.string().rfind(folder.string(), 0) == 0) found.push_back(app.processIdentifier);
        return found;
    };
    ASSERT_TRUE(waitFor([&] { return running().size() == 2; })) << "the other installation runs";
    w.others = running();
}

// Whether each program of the other installation still runs.
bool othersRun(World& w) {
    for (int pid : w.others) {
        const auto app = ProcRunningApplications::applicationOfProcess(pid);
        if (!app || app->executablePath.string().find("other-home") == std::string::npos) return false;
    }
    return !w.others.empty();
}

// A program of this installation that the installer knows by no name (the
// browser's host, an extension the bus started): a copy of sleep at
// `executable`, below the install folder.
void startStray(World& w, const fs::path& executable) {
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
    Error error;
    const int pid = spawnDetached(executable, {"600"}, &error);
    ASSERT_GT(pid, 0) << error.message;
    w.strays.push_back(pid);
}

// Whether every stray has ended (reaped here: they are this process's
// children).
bool straysEnded(World& w) {
    return waitFor([&] {
        for (int pid : w.strays) {
            ::waitpid(pid, nullptr, WNOHANG);
            if (ProcRunningApplications::applicationOfProcess(pid)) return false;
        }
        return true;
    });
}

const fs::path kHostInServer =
    "Nuv Local Com Server.app/Contents/PlugIns/NuvToolsSafariExtension.appex/Contents/MacOS/NuvToolsSafariExtension";

// An installation on another disk, reached through the install folder as a
// link (`link`, relative to the install folder's parent, perhaps through
// further links made by `chain`), with everything its programs wrote for the
// user elsewhere, its preferences and a token record; then the disk is
// unmounted: the folder the links lead to is gone.
void installationOnAnUnmountedDisk(World& w, const std::string& link, const std::function<void(World&)>& chain) {
    const fs::path disk = w.root / "disk";
    fs::create_directories(disk / "Nuv Edit");
    fs::create_directories(w.installFolder().parent_path());
    fs::create_directory_symlink(link, w.installFolder());
    if (chain) chain(w);
    previousInstallation(w, false);
    for (const fs::path& entry : w.files->suiteEntriesOutsideInstallFolder()) {
        fs::create_directories(entry.parent_path());
        ASSERT_TRUE(replaceFileAtomically(entry, "entry\n", 0644)) << entry;
    }
    UserDefaults(*w.preferences, kEdit).set("AutoUpgradeTrack", "beta");
    UserDefaults(*w.preferences, kServer).set("Domains", plist::Array{"intranet.example"});
    ASSERT_TRUE(Platform::get<Keychain>().addGenericPassword(
        {"Nuv Edit Finder Extension", "file_id - f1", "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems", "", true,
         R"({"accessToken":"a","refreshToken":"r"})"}));
    fs::rename(disk, w.root / "disk-unmounted");
}

// What installationOnAnUnmountedDisk leaves, unchanged by a run that refuses.
Lines unmountedDiskTree(const std::string& link) {
    const std::string extension = kFinderExtensionId;
    const std::string host = "com.nuv.nuv_local_com_server.nuvtoolssafariextension.json";
    return {"Nuv/Nuv Tools Installer.lock", "Nuv/Nuv Edit -> " + link, "activation file",
            "data/" + std::string(kActivationFile), "data/nautilus/scripts/Nuv Edit - Share",
            "data/nautilus/scripts/Nuv Edit - Get Latest Version", "data/kio/servicemenus/" + extension + ".desktop",
            "config/chromium/NativeMessagingHosts/" + host, "~/.mozilla/native-messaging-hosts/" + host,
            "autostart/com.Nuv.Nuv-Edit.launch.desktop", "autostart/com.nuv.Nuv-Local-Com-Server.launch.desktop",
            "autostart/com.nuv.Nuv-Device-Trust.launch.desktop"};
}

Lines unmountedDiskPreferences() {
    return {std::string(kEdit) + " AutoUpgradeTrack=beta", std::string(kServer) + " Domains=[intranet.example]"};
}

// The refusal names the install folder and the missing folder its links lead
// to; the token record is still there.
void refusedForTheUnmountedDisk(World& w) {
    if (!w.controller->wrapUps.empty()) {
        ASSERT_TRUE(w.controller->wrapUps[0].error);
        const std::string message = w.controller->wrapUps[0].error->message;
        EXPECT_NE(message.find(w.installFolder().string()), std::string::npos) << message;
        EXPECT_NE(message.find((fs::weakly_canonical(w.root) / "disk" / "Nuv Edit").string()), std::string::npos)
            << message;
    }
    Error error;
    EXPECT_EQ(Platform::get<Keychain>().deleteGenericPasswords(
                  "Nuv Edit Finder Extension", "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems", &error),
              1)
        << "the token record went: " << error.description();
}

plist::Dictionary silent() { return {{kIsSilentInstallKey, true}, {kInstallTargetRootTypeKey, std::int64_t{0}}}; }
plist::Dictionary interactive() { return {{kInstallTargetRootTypeKey, std::int64_t{0}}}; }

std::vector<testing::StandIn> payloadWithBrokenServer() {
    auto p = testing::suiteStandIns("2.5");
    p[2].exitsAtOnce = true;
    return p;
}

std::vector<Row> rows() {
    std::vector<Row> r;
    r.push_back({"fresh install", testing::suiteStandIns("2.5"), nullptr,
                 [](World& w) { return w.manager->installNuvEdit(interactive()); }, NVRunOutcome::Succeeded,
                 installedTree("2.5"), installedPreferences(), runningAt("2.5"), 0, std::nullopt,
                 [](World& w) {
                     EXPECT_EQ(w.canaries, std::vector<std::string>{"|42|5E1F0000-0000-4000-8000-000000000001"});
                 }});
    r.push_back({"silent update of an empty machine", testing::suiteStandIns("2.5"), nullptr,
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Succeeded,
                 installedTree("2.5"), installedPreferences(), runningAt("2.5"), std::nullopt, std::nullopt,
                 [](World& w) {
                     EXPECT_EQ(w.progress, (std::vector<double>{3, 3, 7, 7, 40, 40, 25, 25, 10, 10, 30}));
                 }});
    // A home reached through a symbolic link: the programs run from the
    // resolved path, and are still the ones this run installed.
    r.push_back({"a home behind a symbolic link", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     fs::remove_all(w.root / "home");
                     fs::create_directories(w.root / "real-home");
                     fs::create_directory_symlink("real-home", w.root / "home");
                     previousInstallation(w, false);
                 },
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Succeeded,
                 installedTree("2.5"), installedPreferences(), runningAt("2.5", false, "real-home"), std::nullopt,
                 std::nullopt, nullptr});
    // The same user's programs of another installation are neither quit nor
    // counted: this one is updated and started, the other runs on.
    r.push_back({"another installation of the same user", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     previousInstallation(w, false);
                     otherInstallation(w);
                 },
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Succeeded,
                 installedTree("2.5"), installedPreferences(), runningAt("2.5"), std::nullopt, std::nullopt,
                 [](World& w) { EXPECT_TRUE(othersRun(w)) << "the other installation's programs were ended"; }});
    // A program of this installation that the installer knows by none of the
    // suite's names (the browser's host in the server's bundle) ends with the
    // others: none runs
    // on from the deleted rollback copy.
    r.push_back({"a browser host running from the server's bundle", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     previousInstallation(w);
                     startStray(w, w.installFolder() / kHostInServer);
                 },
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Succeeded,
                 installedTree("2.5"), installedPreferences(), runningAt("2.5"), std::nullopt, std::nullopt,
                 [](World& w) { EXPECT_TRUE(straysEnded(w)) << "a program of the old version runs on"; }});
    // What of the rejected version runs when the update fails (its browser
    // host, which the browser started, not the installer) ends with the
    // rollback.
    r.push_back({"a server that never starts, the new browser host running", payloadWithBrokenServer(),
                 [](World& w) {
                     previousInstallation(w);
                     // Started once the new server is in place.
                     w.files->setFaults({[&w](const fs::path& target) {
                                             const auto server =
                                                 Bundle::atPath(w.installFolder() / "Nuv Local Com Server.app");
                                             if (w.strays.empty() && target.filename() == "Nuv Tools Pendra" &&
                                                 server && server->shortVersion() == "2.5")
                                                 startStray(w, w.installFolder() / kHostInServer);
                                             return 0;
                                         },
                                         nullptr, nullptr});
                 },
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 installedTree("2.4"), installedPreferences(), runningAt("2.4"), kStartCheckErrorCode, true,
                 [](World& w) {
                     EXPECT_EQ(w.strays.size(), 1u);
                     EXPECT_TRUE(straysEnded(w)) << "the rejected version's browser host runs on";
                 }});
    r.push_back({"legacy items", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     testing::writeStandIn(w.folders->localApplications() / "Nuv Edit.app",
                                           {"Nuv Edit", kEdit, "1.0"});
                     fs::create_directories(w.folders->systemLibrary() / "Internet Plug-Ins" / "Nuv Edit.plugin");
                     previousInstallation(w, false);
                     testing::writeStandIn(w.installFolder() / "VodavivAvezeda.app", {"VodavivAvezeda", kTrust, "1.0"});
                     fs::create_directories(w.folders->internetPlugIns() / "Nuv Edit.plugin" / "Contents");
                     UserDefaults(*w.preferences, kServer).set("Domains", plist::Array{"intranet.example"});
                     UserDefaults(*w.preferences, kEdit).set("UpgradeDisabled", true);
                 },
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Succeeded,
                 [] {
                     auto t = installedTree("2.5");
                     t.insert({"opt/Applications/", "opt/Library/", "opt/Library/Internet Plug-Ins/",
                               "Nuv/Internet Plug-Ins/"});
                     return t;
                 }(),
                 [] {
                     auto p = installedPreferences();
                     p.insert({std::string(kServer) + " Domains=[intranet.example]",
                               std::string(kPendraExtensionDomain) + " Domains=[intranet.example]"});
                     return p;
                 }(),
                 runningAt("2.5", true), std::nullopt, std::nullopt, nullptr});
    r.push_back({"a legacy item the user may not delete", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     const fs::path legacy = w.folders->localApplications() / "Nuv Edit.app";
                     testing::writeStandIn(legacy, {"Nuv Edit", kEdit, "1.0"});
                     // (Without the plug-in after it, the failure would leave
                     // the operation's error slot: a missing item empties it.)
                     fs::create_directories(w.folders->systemLibrary() / "Internet Plug-Ins" / "Nuv Edit.plugin");
                     previousInstallation(w, false);
                     w.files->setFaults(
                         {nullptr, nullptr, [legacy](const fs::path& item) { return item == legacy ? EACCES : 0; }});
                 },
                 // The removal step failed: nothing is installed, the previous
                 // applications come back and run.
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 [] {
                     auto t = installedTree("2.4", true);
                     t.insert({"opt/Applications/", app("Nuv Edit", kEdit, "1.0", "opt/Applications"), "opt/Library/",
                               "opt/Library/Internet Plug-Ins/"});
                     return t;
                 }(),
                 {}, runningAt("2.4"), EACCES, true, nullptr});
    r.push_back({"a server that never starts", payloadWithBrokenServer(),
                 [](World& w) { previousInstallation(w); },
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 installedTree("2.4"), installedPreferences(), runningAt("2.4"), kStartCheckErrorCode, true,
                 nullptr});
    // The install step started the new Nuv Tools Pendra for the allowed
    // domains: the rollback ends it with the others it started.
    r.push_back({"a server that never starts, Pendra started", payloadWithBrokenServer(),
                 [](World& w) {
                     UserDefaults(*w.preferences, kServer).set("Domains", plist::Array{"intranet.example"});
                     previousInstallation(w);
                 },
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 installedTree("2.4"),
                 [] {
                     auto p = installedPreferences();
                     p.insert({std::string(kServer) + " Domains=[intranet.example]",
                               std::string(kPendraExtensionDomain) + " Domains=[intranet.example]"});
                     return p;
                 }(),
                 runningAt("2.4"), kStartCheckErrorCode, true, nullptr});
    r.push_back({"a failed move", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     previousInstallation(w, false);
                     const fs::path server = w.installFolder() / "Nuv Local Com Server.app";
                     w.files->setFaults({nullptr,
                                         [server](const fs::path& from, const fs::path&) {
                                             return from == server ? EACCES : 0;
                                         },
                                         nullptr});
                 },
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 // The server that could not be cached is never deleted: it
                 // was the only copy.
                 installedTree("2.4"), installedPreferences(), runningAt("2.4"), EEXIST, true, nullptr});
    r.push_back({"a restore that cannot finish", payloadWithBrokenServer(),
                 [](World& w) {
                     previousInstallation(w, false);
                     const fs::path kept = w.installFolder() / "rollback" / "Nuv Edit.app";
                     w.files->setFaults({nullptr,
                                         [kept](const fs::path& from, const fs::path&) {
                                             return from == kept ? EIO : 0;
                                         },
                                         nullptr});
                 },
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 [] {
                     auto t = installedTree("2.4");
                     t.erase(app("Nuv Edit", kEdit, "2.4"));
                     t.insert({"Nuv/Nuv Edit/rollback/", app("Nuv Edit", kEdit, "2.4", "Nuv/Nuv Edit/rollback")});
                     return t;
                 }(),
                 installedPreferences(),
                 {std::string(kServer) + " home/.local/share/Nuv/Nuv Edit/Nuv Local Com Server.app app " + kServer +
                  " 2.4"},
                 kStartCheckErrorCode, false,
                 [](World& w) {
                     // The next update puts the kept copy back first, then
                     // updates as usual.
                     stopEverything(w);
                     w.files->setFaults({});
                     const fs::path installer =
                         testing::assembleTestInstaller(w.root / "installer2", testing::suiteStandIns("2.6"));
                     NVFileOps files(w.folders, installer / "Contents" / "Resources",
                                     InstallerNotificationCenter::defaultCenter());
                     NVInstallManager::Dependencies d;
                     d.fileOps = &files;
                     d.folders = w.folders;
                     d.applications = w.applications;
                     d.preferences = w.steps.get();
                     d.runLoop = w.runLoop;
                     NVInstallManager again(d);
                     EXPECT_EQ(again.updateNuvEdit(silent()), NVRunOutcome::Succeeded);
                     EXPECT_EQ(snapshotTree(w), installedTree("2.6"));
                 }});
    r.push_back({"disk full mid-copy", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     previousInstallation(w);
                     w.files->setFaults({[](const fs::path& target) {
                                             return target.filename() == "Nuv Local Com Server" ? ENOSPC : 0;
                                         },
                                         nullptr, nullptr});
                 },
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 installedTree("2.4"), installedPreferences(), runningAt("2.4"), ENOSPC, true, nullptr});
    r.push_back({"a run killed between moving and copying", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     previousInstallation(w, false);
                     fs::create_directories(w.installFolder() / "rollback");
                     for (auto name : {"Nuv Edit.app", "Nuv Device Trust.app", "Nuv Local Com Server.app"})
                         fs::rename(w.installFolder() / name, w.installFolder() / "rollback" / name);
                     fs::create_directories(w.installFolder() / ".Nuv Edit.app.nuv-install-0123456789ab" / "Contents");
                 },
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Succeeded,
                 installedTree("2.5"), installedPreferences(), runningAt("2.5"), std::nullopt, std::nullopt,
                 nullptr});
    r.push_back({"full removal", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     ASSERT_EQ(w.manager->installNuvEdit(silent()), NVRunOutcome::Succeeded);
                     ASSERT_TRUE(waitFor([&] { return snapshotRunning(w) == runningAt("2.5"); }));
                     for (auto id : {kEdit, kServer, kTrust}) {
                         fs::create_directories(w.folders->launchAgents());
                         ASSERT_TRUE(replaceFileAtomically(NUVLoginItemManager::launchAgentPath(id), "[Desktop Entry]\n", 0644));
                     }
                     // Everything the programs write for the user outside the
                     // install folder: the extension's bus activation file and
                     // file-manager entries, the browsers' host manifests.
                     const fs::path data = w.folders->applicationSupport();
                     const fs::path config = w.folders->launchAgents().parent_path();
                     const std::string host = "com.nuv.nuv_local_com_server.nuvtoolssafariextension.json";
                     for (const fs::path& entry :
                          {data / kActivationFile, data / "nautilus/scripts/Nuv Edit - Share",
                           data / "nautilus/scripts/Nuv Edit - Get Latest Version",
                           data / "kio/servicemenus/com.Nuv.Nuv-Edit.NuvEditFinderExtension.desktop",
                           config / "chromium/NativeMessagingHosts" / host,
                           w.folders->home() / ".mozilla/native-messaging-hosts" / host}) {
                         fs::create_directories(entry.parent_path());
                         ASSERT_TRUE(replaceFileAtomically(entry, "entry\n", 0644));
                     }
                     // Someone else's entries stay.
                     ASSERT_TRUE(replaceFileAtomically(data / "nautilus/scripts/Other Script", "x", 0755));
                     ASSERT_TRUE(replaceFileAtomically(config / "chromium/NativeMessagingHosts/other.json", "{}", 0644));
                     UserDefaults(*w.preferences, kEdit).set("AutoUpgradeTrack", "beta");
                     UserDefaults(*w.preferences, kServer).set("Domains", plist::Array{"intranet.example"});
                     UserDefaults(*w.preferences, kSafariExtensionDomain).set("Domains", plist::Array{"intranet.example"});
                     // The tokens Nuv Edit kept for two files, and an item
                     // of another program.
                     auto& keychain = Platform::get<Keychain>();
                     for (const char* account : {"file_id - f1", "file_id - f2"})
                         ASSERT_TRUE(keychain.addGenericPassword({"Nuv Edit Finder Extension", account,
                                                                  "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems", "",
                                                                  true, R"({"accessToken":"a","refreshToken":"r"})"}));
                     ASSERT_TRUE(keychain.addGenericPassword({"Other Program", "me", "other", "", false, "keep"}));
                     // One working file with an edit that never reached the
                     // service, one unchanged.
                     const fs::path docs = w.installFolder() / "Documents";
                     const fs::path control = w.installFolder() / "Control";
                     for (auto [id, sha1] : {std::pair{"f1", "0000000000000000000000000000000000000000"},
                                            std::pair{"f2", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}) {
                         fs::create_directories(docs / id);
                         fs::create_directories(control / id);
                         ASSERT_TRUE(replaceFileAtomically(docs / id / (std::string(id) + ".txt"),
                                                           std::string(id) == "f1" ? "edited" : "", 0600));
                         ASSERT_TRUE(plist::writeFileAtomically(control / id / "fileinfo.plist",
                                                                plist::Dictionary{{"fileName", std::string(id) + ".txt"},
                                                                                  {"fileSha1", sha1}}));
                     }
                     w.progress.clear();
                 },
                 [](World& w) { return w.manager->uninstallNuvEdit(interactive()); }, NVRunOutcome::Succeeded,
                 {"Nuv/Nuv Tools Installer.lock", "Desktop/f1.txt", "data/nautilus/scripts/Other Script",
                  "config/chromium/NativeMessagingHosts/other.json"},
                 {std::string(kGroup) + " installationID=5E1F0000-0000-4000-8000-000000000001",
                  std::string(kGroup) + " installationType=Dmg"},
                 {}, 0, std::nullopt,
                 [](World& w) {
                     EXPECT_EQ(w.progress, (std::vector<double>{3, 3, 7, 7, 40, 20, 20}));
                     auto& keychain = Platform::get<Keychain>();
                     Error error;
                     EXPECT_EQ(keychain.deleteGenericPasswords("Nuv Edit Finder Extension",
                                                              "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems", &error),
                               0)
                         << "the suite's tokens stay in the keyring";
                     EXPECT_TRUE(keychain.deleteGenericPassword({"Other Program", "me", "other"}))
                         << "another program's item went";
                 }});
    r.push_back({"another installer holds the lock", testing::suiteStandIns("2.5"), nullptr,
                 [](World& w) {
                     fs::create_directories(w.folders->applicationSupport() / "Nuv");
                     UniqueFd held(::open((w.folders->applicationSupport() / "Nuv" / kInstallerLockFileName).c_str(),
                                          O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                     EXPECT_EQ(::flock(held.get(), LOCK_EX), 0);
                     return w.manager->updateNuvEdit(interactive());
                 },
                 NVRunOutcome::Refused, {"Nuv/Nuv Tools Installer.lock"}, {}, {}, kAnotherInstallerErrorCode,
                 std::nullopt, nullptr});
    // The install folder is a link to a folder on a disk that is not mounted
    // (directly, or through a chain of links): a removal, an install and the
    // silent road's update refuse before their first change, naming the link
    // and the missing folder; everything stays for a run with the disk back.
    const std::string direct = "../../../../disk/Nuv Edit";
    r.push_back({"a removal with the install folder a link to a missing folder", testing::suiteStandIns("2.5"),
                 [direct](World& w) { installationOnAnUnmountedDisk(w, direct, nullptr); },
                 [](World& w) { return w.manager->uninstallNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 unmountedDiskTree(direct), unmountedDiskPreferences(), {}, kMissingInstallFolderErrorCode,
                 std::nullopt, refusedForTheUnmountedDisk});
    const std::string chained = "../../../../second-link";
    auto chain = [](World& w) { fs::create_directory_symlink("third-link", w.root / "second-link");
                                fs::create_directory_symlink(w.root / "disk" / "Nuv Edit", w.root / "third-link"); };
    r.push_back({"an install with the install folder a chain of links to a missing folder",
                 testing::suiteStandIns("2.5"),
                 [chained, chain](World& w) { installationOnAnUnmountedDisk(w, chained, chain); },
                 [](World& w) { return w.manager->installNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 unmountedDiskTree(chained), unmountedDiskPreferences(), {}, kMissingInstallFolderErrorCode,
                 std::nullopt, refusedForTheUnmountedDisk});
    r.push_back({"a silent update with the install folder a link to a missing folder", testing::suiteStandIns("2.5"),
                 [direct](World& w) { installationOnAnUnmountedDisk(w, direct, nullptr); },
                 [](World& w) { return w.manager->updateNuvEdit(silent()); }, NVRunOutcome::Failed,
                 unmountedDiskTree(direct), unmountedDiskPreferences(), {}, std::nullopt, std::nullopt,
                 refusedForTheUnmountedDisk});
    r.push_back({"no session bus", testing::suiteStandIns("2.5"),
                 [](World& w) {
                     previousInstallation(w, false);
                     w.busAvailable = false;
                 },
                 // (The test's own bus still answers the launches of the
                 // restored programs.)
                 [](World& w) { return w.manager->updateNuvEdit(interactive()); }, NVRunOutcome::Failed,
                 installedTree("2.4"), installedPreferences(), runningAt("2.4"), kStartCheckErrorCode, true,
                 nullptr});
    return r;
}

// The extension control of a world, which tells the world each time the
// extension is off.
class ObservedExtensionControl final : public ExtensionControl {
public:
    ObservedExtensionControl(World& w) : w_(w), control_(w.installFolder()) {}
    bool useExtension(const std::string& identifier, Error* error) override {
        return control_.useExtension(identifier, error);
    }
    bool ignoreExtension(const std::string& identifier, Error* error) override {
        const bool done = control_.ignoreExtension(identifier, error);
        if (w_.afterExtensionOff) w_.afterExtensionOff();
        return done;
    }

private:
    World& w_;
    ChildProcessExtensionControl control_;
};

// A fresh root for one run: folders, the test installer with `payload`, the
// Linux adapters and a manager over them.
void setUpWorld(World& w, const fs::path& root, const std::vector<testing::StandIn>& payload) {
    w.root = root;
    fs::create_directories(w.root);
    w.folders = testing::makeTestFolders(w.root);
    w.installer = testing::assembleTestInstaller(w.root / "installer", payload);
    w.preferences = std::make_shared<FilePreferences>(w.folders);
    w.applications = std::make_shared<ProcRunningApplications>(w.installer / "Contents" / "Resources" / "nuv-open");
    w.applications->setInstallationFolders({w.installFolder(), w.folders->localApplications()});
    w.runLoop = std::make_shared<ManualRunLoop>();
    Platform::reset();
    Platform::setFolders(w.folders);
    Platform::setPreferences(w.preferences);
    Platform::setRunLoop(w.runLoop);
    Platform::set<RunningApplications>(w.applications);
    Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
    Platform::set<LegacyLoginItems>(std::make_shared<MemoryLegacyLoginItems>());
    // The keyring of the test's own session (its gnome-keyring).
    Platform::set<Keychain>(std::make_shared<SecretServiceKeychain>());
    w.files = std::make_unique<NVFileOps>(w.folders, w.installer / "Contents" / "Resources",
                                          InstallerNotificationCenter::defaultCenter());
    NVInstallerPreferences::Collaborators collaborators;
    collaborators.preferences = w.preferences;
    collaborators.runningApplications = w.applications;
    collaborators.extensionControl = std::make_shared<ObservedExtensionControl>(w);
    collaborators.sleep = [](std::chrono::milliseconds) {};  // the extension retry's pauses
    collaborators.uniformRandom = [](std::uint32_t) { return 41u; };
    collaborators.deviceIdCheck = [&w] { w.deviceIdChecks.push_back("check"); };
    collaborators.newUUID = [] { return std::string("5E1F0000-0000-4000-8000-000000000001"); };
    w.preferenceSteps = std::make_unique<NVInstallerPreferences>(collaborators);
    w.steps = std::make_unique<NVInstallerPreferenceStepsAdapter>(*w.preferenceSteps);
    w.controller = std::make_shared<RecordingController>();
    NVInstallManager::Dependencies d;
    d.fileOps = w.files.get();
    d.folders = w.folders;
    d.applications = w.applications;
    d.preferences = w.steps.get();
    d.runLoop = w.runLoop;
    d.canary = [&w](const std::string& a, const std::string& b, const std::string& c) {
        w.canaries.push_back(a + "|" + b + "|" + c);
    };
    d.sessionBusAvailable = [&w] { return w.busAvailable; };
    if (w.sleep) d.sleep = w.sleep;
    w.manager = std::make_unique<NVInstallManager>(d);
    w.manager->setViewController(w.controller);
}

// A scenario's folder, removed once the scenario is over (after its world)
// unless a check failed: each holds whole bundles, and a run of all of them
// would otherwise keep some 20 GB until the binary ends.
struct ScenarioFolder {
    fs::path path;
    ~ScenarioFolder() {
        std::error_code ec;
        if (!::testing::Test::HasFailure()) fs::remove_all(path, ec);
    }
};

TEST(InstallScenarios, Table) {
    std::size_t index = 0;
    // NUV_SCENARIO_ROWS: run only the rows whose name holds that text.
    const char* only = std::getenv("NUV_SCENARIO_ROWS");
    for (const Row& row : rows()) {
        if (only && row.name.find(only) == std::string::npos) continue;
        SCOPED_TRACE(row.name);
        const ScenarioFolder folder{fs::current_path() / ("row-" + std::to_string(index++))};
        World w;
        setUpWorld(w, folder.path, row.payload);
        const auto token = InstallerNotificationCenter::defaultCenter().addObserver(
            kUpdateProgressIndicatorNotification, [&w](const InstallerNotification& n) {
                w.progress.push_back(InstallerNotificationCenter::progressIncrement(n));
            });

        if (row.arrange) row.arrange(w);
        w.progress.clear();
        EXPECT_EQ(row.act(w), row.outcome);

        EXPECT_EQ(snapshotTree(w), row.tree);
        EXPECT_EQ(snapshotPreferences(w), row.preferences);
        if (!row.running.empty()) waitFor([&] { return snapshotRunning(w) == row.running; });
        EXPECT_EQ(snapshotRunning(w), row.running);

        EXPECT_TRUE(w.controller->wrapUps.empty()) << "the wrap-up waits half a second";
        w.runLoop->advance(500ms);
        if (!row.wrapUpErrorCode) {
            EXPECT_TRUE(w.controller->wrapUps.empty());
        } else {
            EXPECT_EQ(w.controller->wrapUps.size(), 1u);
        }
        if (row.wrapUpErrorCode && !w.controller->wrapUps.empty()) {
            const NVWrapUp& wrapUp = w.controller->wrapUps.front();
            EXPECT_EQ(wrapUp.error ? wrapUp.error->code : 0, *row.wrapUpErrorCode)
                << (wrapUp.error ? wrapUp.error->description() : "");
            EXPECT_EQ(wrapUp.rollbackCompleted, row.rollbackCompleted);
        }
        if (row.extra) row.extra(w);
        InstallerNotificationCenter::defaultCenter().removeObserver(token);
        stopEverything(w);
        Platform::reset();
    }
}


// ---------------------------------------------------------------- killed updates

// Stands for the installer killed at one step: thrown from a file
// operation's seam, it leaves the files as a kill there would.
struct Killed {};

// The steps of an update where a kill leaves a different tree: each move,
// each removal in the install or rollback folder, and each bundle's (and the
// launcher's) copy.
bool isStep(const World& w, const fs::path& item) {
    const fs::path install = w.installFolder();
    if (item.parent_path() == install || item.parent_path() == install / "rollback") return true;
    return item.parent_path().filename() == "MacOS" || item.filename().string().find("nuv-open") != std::string::npos;
}

// Makes the world's file operations throw Killed at the killAt-th step.
void killAtStep(World& w, int killAt) {
    auto step = [&w, killAt, steps = std::make_shared<int>(0)](const fs::path& item) {
        if (isStep(w, item) && ++*steps == killAt) throw Killed{};
        return 0;
    };
    w.files->setFaults({step, [step](const fs::path& from, const fs::path&) { return step(from); }, step});
}

// The suite in the install folder: every application at one version, nothing
// kept or half-copied beside it, nuv-open there. Answers the version.
std::string wholeSuite(World& w) {
    const fs::path install = w.installFolder();
    std::set<std::string> versions;
    for (const auto& s : testing::suiteStandIns("")) {
        auto bundle = Bundle::atPath(install / (s.name + ".app"));
        if (!bundle) return "missing " + s.name;
        versions.insert(bundle->shortVersion());
    }
    if (versions.size() != 1) return "mixed versions";
    std::error_code ec;
    if (fs::exists(install / "rollback", ec)) return "rollback folder left";
    if (!fs::exists(install / "nuv-open", ec)) return "no nuv-open";
    for (const auto& entry : fs::directory_iterator(install, ec))
        if (entry.path().filename().string().find(".nuv-install-") != std::string::npos) return "temporaries left";
    return *versions.begin();
}

// An update killed at each of its steps in turn, of a good payload and of one
// whose server never starts (its rollback's steps too); then, as at the next
// login, the installed nuv-open starts Nuv Edit: it finds a whole suite.
TEST(InterruptedUpdate, NuvOpenFinishesItAfterAKillAtEachStep) {
    std::size_t index = 0;
    for (const bool brokenServer : {false, true}) {
        bool finishedWithoutKill = false;
        for (int killAt = 1; !finishedWithoutKill && killAt < 60; ++killAt) {
            SCOPED_TRACE((brokenServer ? "broken server, step " : "step ") + std::to_string(killAt));
            const ScenarioFolder folder{fs::current_path() / ("killed-" + std::to_string(index++))};
            World w;
            // Without pauses the start check fails at once: the rollback runs.
            if (brokenServer) w.sleep = [](std::chrono::milliseconds) {};
            setUpWorld(w, folder.path,
                       brokenServer ? payloadWithBrokenServer() : testing::suiteStandIns("2.5"));
            previousInstallation(w, false);
            killAtStep(w, killAt);
            try {
                w.manager->updateNuvEdit(silent());
                finishedWithoutKill = true;
            } catch (const Killed&) {
            }
            // The next login: nothing of the suite runs, the login entry runs
            // nuv-open.
            stopEverything(w);
            const ChildOutput open =
                runChild(w.installFolder() / "nuv-open", {"-b", "com.Nuv.Nuv-Edit"}, std::chrono::seconds(60));
            EXPECT_EQ(open.exitStatus, 0) << open.errorOutput;
            const std::string version = wholeSuite(w);
            EXPECT_TRUE(version == "2.4" || version == "2.5") << version;
            EXPECT_TRUE(waitFor([&] { return ProcRunningApplications::ownerProcess("com.Nuv.Nuv-Edit") > 0; }))
                << "Nuv Edit runs";
            stopEverything(w);
            Platform::reset();
        }
        EXPECT_TRUE(finishedWithoutKill) << "the update has more steps than the test tries";
    }
}

// The stand-in file-manager extension in Nuv Edit's bundle of the payload and
// of the installation in place.
void addExtension(World& w) {
    for (const fs::path& edit : {w.installer / "Contents" / "Resources" / "Nuv Edit.app", w.installFolder() / "Nuv Edit.app"}) {
        const fs::path appex = edit / "Contents" / "PlugIns" / "NuvEditFinderExtension.appex";
        fs::create_directories(appex.parent_path());
        fs::copy(NUV_STANDIN_EXTENSION, appex, fs::copy_options::recursive);
    }
}

// An update killed while the extension is off: right after the removal step
// turned it off (before the rollback folder tells of the update, while it
// waits for the programs to quit), or after the install step's retry turned
// it off. At the next login nuv-open registers it again, and the marker of
// an extension left off goes.
TEST(InterruptedUpdate, NuvOpenRegistersTheExtensionAKilledUpdateLeftOff) {
    const fs::path activation = XdgFolders().applicationSupport() / kActivationFile;
    std::size_t index = 0;
    for (const int killAt : {1, 2}) {
        SCOPED_TRACE("killed after the extension was turned off the " + std::to_string(killAt) + ". time");
        const ScenarioFolder folder{fs::current_path() / ("extension-off-" + std::to_string(index++))};
        World w;
        setUpWorld(w, folder.path, testing::suiteStandIns("2.5"));
        previousInstallation(w, false);
        addExtension(w);
        ASSERT_TRUE(ChildProcessExtensionControl(w.installFolder()).useExtension(kFinderExtensionId));
        int offs = 0;
        w.afterExtensionOff = [&] {
            if (++offs == killAt) throw Killed{};
        };
        EXPECT_THROW(w.manager->updateNuvEdit(silent()), Killed);
        EXPECT_FALSE(fs::exists(activation)) << "the run was killed with the extension off";
        EXPECT_TRUE(isExtensionMarkedOff(w.installFolder()));
        stopEverything(w);

        const ChildOutput open = runChild(w.installFolder() / "nuv-open", {"-b", kEdit}, 60s);
        EXPECT_EQ(open.exitStatus, 0) << open.errorOutput;
        EXPECT_TRUE(fs::exists(activation)) << "the extension is not registered: " << open.errorOutput;
        EXPECT_NE(readSmallFile(activation).value_or("").find(w.installFolder().string()), std::string::npos);
        EXPECT_FALSE(isExtensionMarkedOff(w.installFolder()));
        const std::string version = wholeSuite(w);
        EXPECT_TRUE(version == "2.4" || version == "2.5") << version;
        stopEverything(w);
        Platform::reset();
    }
}

// An update that fails before it installs anything (a legacy item the user
// may not delete) is rolled back: the restored suite has its extension
// registered again, as before the update.
TEST(InterruptedUpdate, ARollbackRegistersTheExtensionAgain) {
    const fs::path activation = XdgFolders().applicationSupport() / kActivationFile;
    const ScenarioFolder folder{fs::current_path() / "rollback-extension"};
    World w;
    setUpWorld(w, folder.path, testing::suiteStandIns("2.5"));
    previousInstallation(w, false);
    addExtension(w);
    ASSERT_TRUE(ChildProcessExtensionControl(w.installFolder()).useExtension(kFinderExtensionId));
    const fs::path legacy = w.folders->localApplications() / "Nuv Edit.app";
    testing::writeStandIn(legacy, {"Nuv Edit", kEdit, "1.0"});
    fs::create_directories(w.folders->systemLibrary() / "Internet Plug-Ins" / "Nuv Edit.plugin");
    w.files->setFaults({nullptr, nullptr, [legacy](const fs::path& item) { return item == legacy ? EACCES : 0; }});

    EXPECT_EQ(w.manager->updateNuvEdit(silent()), NVRunOutcome::Failed);
    EXPECT_EQ(wholeSuite(w), "2.4");
    EXPECT_TRUE(fs::exists(activation)) << "the rollback left the extension off";
    EXPECT_NE(readSmallFile(activation).value_or("").find(w.installFolder().string()), std::string::npos);
    EXPECT_FALSE(isExtensionMarkedOff(w.installFolder()));
    stopEverything(w);
    Platform::reset();
}

// After a killed update the next login runs both autostart entries at once,
// nuv-open for Nuv Edit and for the server: one finishes the update, the
// other waits for it, and both start their program from the whole suite. The
// extension is registered again, as the completed suite has it.
TEST(InterruptedUpdate, BothLoginEntriesAtOnceStartTheirPrograms) {
    const fs::path activation = XdgFolders().applicationSupport() / kActivationFile;
    std::size_t index = 0;
    int rounds = 0;
    for (int killAt = 1; killAt < 60; ++killAt) {
        SCOPED_TRACE("step " + std::to_string(killAt));
        const ScenarioFolder folder{fs::current_path() / ("logins-" + std::to_string(index++))};
        World w;
        setUpWorld(w, folder.path, testing::suiteStandIns("2.5"));
        previousInstallation(w, false);
        addExtension(w);
        killAtStep(w, killAt);
        try {
            w.manager->updateNuvEdit(silent());
            // No step left to kill it at: what it started would own the
            // programs' bus names in the tests after this one.
            stopEverything(w);
            Platform::reset();
            break;
        } catch (const Killed&) {
        }
        ++rounds;
        stopEverything(w);

        ChildOutput edit, server;
        std::thread first([&] { edit = runChild(w.installFolder() / "nuv-open", {"-b", kEdit}, 120s); });
        std::thread second([&] { server = runChild(w.installFolder() / "nuv-open", {"-b", kServer}, 120s); });
        first.join();
        second.join();
        EXPECT_EQ(edit.exitStatus, 0) << edit.errorOutput;
        EXPECT_EQ(server.exitStatus, 0) << server.errorOutput;
        const std::string version = wholeSuite(w);
        EXPECT_TRUE(version == "2.4" || version == "2.5") << version;
        EXPECT_TRUE(waitFor([&] {
            return ProcRunningApplications::ownerProcess(kEdit) > 0 && ProcRunningApplications::ownerProcess(kServer) > 0;
        })) << "Nuv Edit and the server run";
        EXPECT_TRUE(fs::exists(activation)) << "the extension is registered";
        EXPECT_NE(readSmallFile(activation).value_or("").find(w.installFolder().string()), std::string::npos);
        stopEverything(w);
        Platform::reset();
    }
    EXPECT_GE(rounds, 8) << "the update has fewer steps than it had";
}

// ---------------------------------------------------------------- a removal's wait

// The programs of this installation (whatever their name) that run.
std::vector<RunningApplication> runningFrom(World& w) {
    std::vector<RunningApplication> found;
    for (const auto& app : w.applications->runningApplications())
        if (liesWithinFolder(app.executablePath, w.installFolder())) found.push_back(app);
    return found;
}

// A child of the test with its standard error in a file.
struct Watched {
    pid_t pid = -1;
    fs::path errors;
    std::optional<int> status;

    bool ended() {
        int raw = 0;
        if (!status && pid > 0 && ::waitpid(pid, &raw, WNOHANG) == pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status.has_value();
    }
    std::string errorText() const { return readSmallFile(errors).value_or(""); }
};

Watched startWatched(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& errors) {
    Watched child;
    child.errors = errors;
    child.pid = nuv::testing::startWithErrorsIn(program, arguments, errors);
    EXPECT_GT(child.pid, 0);
    return child;
}

// A removal waits for the removal lock that another run holds. Meanwhile the
// server's login entry runs nuv-open, and Nuv Edit is started by hand: the
// removal quits Nuv Edit again before it deletes anything, and nuv-open waits
// for the removal and then starts nothing, the suite being gone.
TEST(RemovalDuringItsWait, NuvOpenStartsNothingAndWhatStartedMeanwhileIsQuit) {
    const ScenarioFolder folder{fs::current_path() / "removal-wait"};
    World w;
    std::function<void()> duringPause;
    w.sleep = [&](std::chrono::milliseconds duration) {
        std::this_thread::sleep_for(duration);
        if (duringPause) duringPause();
    };
    setUpWorld(w, folder.path, testing::suiteStandIns("2.5"));
    ASSERT_EQ(w.manager->installNuvEdit(silent()), NVRunOutcome::Succeeded);
    ASSERT_TRUE(waitFor([&] { return snapshotRunning(w) == runningAt("2.5"); }, 60s))
        << "the installed programs run: " << ::testing::PrintToString(snapshotRunning(w));
    const fs::path install = w.installFolder();
    UniqueFd holder(::open((install / ".removal.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    // The removal's first pauses wait for the programs it asked to quit; the
    // second pause in a row with none of them running is in the wait for the
    // removal lock.
    Watched open;
    int quietPauses = 0;
    bool started = false;
    duringPause = [&] {
        if (started) return;
        quietPauses = runningFrom(w).empty() ? quietPauses + 1 : 0;
        if (quietPauses < 2) return;
        started = true;
        open = startWatched(install / "nuv-open", {"-b", kServer}, folder.path / "nuv-open.stderr");
        Error error;
        EXPECT_GT(spawnDetached(install / "Nuv Edit.app" / "Contents" / "MacOS" / "Nuv Edit", {}, &error), 0)
            << error.message;
        EXPECT_TRUE(waitFor([] { return ProcRunningApplications::ownerProcess(kEdit) > 0; })) << "Nuv Edit started";
        // nuv-open waits for the removal (or, not knowing of it, has started
        // the server and ended).
        EXPECT_TRUE(waitFor([&] { return open.ended() || open.errorText().find("being removed") != std::string::npos; },
                            60s));
        holder.reset();
    };
    std::optional<std::vector<std::string>> runningAtFirstDelete;
    w.files->setFaults({nullptr, nullptr, [&](const fs::path&) {
                            if (!runningAtFirstDelete) {
                                runningAtFirstDelete.emplace();
                                for (const auto& app : runningFrom(w)) runningAtFirstDelete->push_back(app.localizedName);
                            }
                            return 0;
                        }});

    EXPECT_EQ(w.manager->uninstallNuvEdit(silent()), NVRunOutcome::Succeeded);
    duringPause = nullptr;
    ASSERT_TRUE(started) << "the removal never waited for the removal lock";
    ASSERT_TRUE(runningAtFirstDelete) << "the removal deleted nothing";
    EXPECT_EQ(*runningAtFirstDelete, std::vector<std::string>{}) << "deleted while they ran";
    // nuv-open, which runs from the install folder, was ended with the
    // suite's programs, or ended on its own once the suite was gone.
    EXPECT_TRUE(waitFor([&] { return open.ended(); }, 60s)) << "nuv-open still runs";
    EXPECT_TRUE(open.status == 1 || open.status == 128 + SIGTERM) << open.status.value_or(-1) << open.errorText();
    EXPECT_NE(open.errorText().find("being removed"), std::string::npos) << open.errorText();
    EXPECT_EQ(ProcRunningApplications::ownerProcess(kServer), 0) << "nuv-open started the server";
    EXPECT_EQ(ProcRunningApplications::ownerProcess(kEdit), 0);
    EXPECT_TRUE(runningFrom(w).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(removalMarkerPath(install)))) << "the removal's marker outlived it";
    EXPECT_FALSE(fs::exists(install));
    if (!open.ended()) ::kill(open.pid, SIGKILL);
    stopEverything(w);
    Platform::reset();
}

}  // namespace
}  // namespace nuv

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // Stand-ins a failed test leaves behind end on their own.
    ::setenv("NUV_TEST_APP_LIFETIME_MS", "120000", 1);
    return RUN_ALL_TESTS();
}
