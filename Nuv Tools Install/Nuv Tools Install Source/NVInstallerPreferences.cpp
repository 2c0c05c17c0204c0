/*
 * Carries out the installer's preference, login-item and file-manager extension steps without
 * starting another program. Each step builds a command text; runCommand fills it through
 * fillCommand and dispatches on the first word to runDefaults (store reads, deletes and writes),
 * runPluginKit (extension use or ignore) or runKillAll (ending this installation's processes by
 * name). The constructor fills any missing collaborator function with the real one, while the
 * store, process list and extension control fall back to the Platform's on use. Only words from
 * the command text act as tool or option, so a filled value never does.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerPreferences.h"

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <thread>

#include "DeviceId/NuvToolsDeviceIdManager.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVExtensionRegistration.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallLocations.h"
#include "common/NUVLoginItemManager.h"
#include "common/NUVProcessHandler.h"
#include "logging/Log.h"
#include "platform/ExtensionControl.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/RunningApplications.h"
#include "platform/Uuid.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// How `defaults read` prints a value: a text as it is, a number in decimal, a
// boolean as 1 or 0, anything else in the property-list form.
std::string printedValue(const plist::Value& value) {
    switch (value.kind()) {
    case plist::Kind::String:
        return *value.string();
    case plist::Kind::Integer:
        return std::to_string(*value.integer());
    case plist::Kind::Real:
        return fmt::format("{}", *value.real());
    case plist::Kind::Boolean:
        return *value.boolean() ? "1" : "0";
    default:
        // Every kind not listed above, such as a list or a dictionary, prints as property-list
        // XML.
        return plist::toXml(value);
    }
}

// The value a word stands for when written: a "%d" word's number, else its text.
plist::Value valueOfWord(const CommandWord& word) {
    // Only a word that carries a number is stored as an integer; literal words and text values are
    // stored as text.
    if (word.number) return plist::Value(static_cast<long long>(*word.number));
    return plist::Value(word.text);
}

// An option is a word of the command text itself; a filled-in value never is.
bool isOption(const CommandWord& word, std::string_view option) { return !word.filled && word.text == option; }

// Only these ten spellings are accepted; any other word, such as "True", gives nothing, and the
// write is refused as bad usage.
std::optional<bool> booleanWord(const CommandWord& word) {
    if (word.text == "true" || word.text == "TRUE" || word.text == "yes" || word.text == "YES" || word.text == "1")
        return true;
    if (word.text == "false" || word.text == "FALSE" || word.text == "no" || word.text == "NO" || word.text == "0")
        return false;
    return std::nullopt;
}

std::uint32_t defaultUniformRandom(std::uint32_t bound) {
    // A zero bound would make bound - 1 wrap around to the largest value, so the function answers
    // 0 instead of drawing.
    if (bound == 0) return 0;
    // Each draw opens a fresh random_device; results lie from 0 to bound-1, for example 0 to 99
    // for a bound of 100.
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> distribution(0, bound - 1);
    return distribution(device);
}

void defaultDeviceIdCheck() {
    // The default check only calls init and then shutdown; no outcome is observed here.
    NuvToolsDeviceIdManager::init();
    NuvToolsDeviceIdManager::shutdown();
}

std::string describe(const std::vector<RunningApplication>& applications) {
    // Builds "(name (pid N, path), ...)". The text starts as "(" of size 1, so the size test puts
    // ", " before every entry except the first.
    std::string text = "(";
    for (const RunningApplication& app : applications) {
        if (text.size() > 1) text += ", ";
        text += fmt::format("{} (pid {}, {})", app.localizedName, app.processIdentifier, app.bundlePath.string());
    }
    return text + ")";
}

}  // namespace

NVInstallerPreferences::NVInstallerPreferences() : NVInstallerPreferences(Collaborators()) {}

NVInstallerPreferences::NVInstallerPreferences(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {
    // Missing functions get their real defaults here, so later code calls them without a null
    // check; the store, process list and extension control are looked up only when used.
    if (!collaborators_.sleep)
        collaborators_.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    if (!collaborators_.uniformRandom) collaborators_.uniformRandom = defaultUniformRandom;
    if (!collaborators_.deviceIdCheck) collaborators_.deviceIdCheck = defaultDeviceIdCheck;
    if (!collaborators_.launchApp)
        collaborators_.launchApp = [](const std::string& path) { NUVProcessHandler::launchAppAtPath(path); };
    if (!collaborators_.deleteLaunchAgent)
        collaborators_.deleteLaunchAgent = [](const std::string& identifier) {
            NUVLoginItemManager::deleteAppFromLaunchAgentsWithId(identifier);
        };
    if (!collaborators_.newUUID) collaborators_.newUUID = newUuidString;
}

Preferences& NVInstallerPreferences::preferences() {
    // A supplied store wins; otherwise the Platform's store is fetched on each call and not
    // cached.
    return collaborators_.preferences ? *collaborators_.preferences : Platform::preferences();
}

RunningApplications* NVInstallerPreferences::runningApplications() {
    // Once found, the result is cached. While the Platform has none, each call looks again and
    // logs, and callers get null and skip their step.
    if (!collaborators_.runningApplications) collaborators_.runningApplications = Platform::find<RunningApplications>();
    if (!collaborators_.runningApplications) NV_LOG_ERROR("the running applications cannot be listed here");
    return collaborators_.runningApplications.get();
}

ExtensionControl* NVInstallerPreferences::extensionControl() {
    if (!collaborators_.extensionControl) collaborators_.extensionControl = Platform::find<ExtensionControl>();
    if (!collaborators_.extensionControl) NV_LOG_ERROR("app extensions cannot be turned on or off here");
    return collaborators_.extensionControl.get();
}

fs::path NVInstallerPreferences::installFolder() const {
    // A non-empty supplied folder overrides the one computed from the Platform's folders.
    if (!collaborators_.installFolder.empty()) return collaborators_.installFolder;
    return installFolderIn(Platform::folders());
}

fs::path NVInstallerPreferences::expandTilde(std::string_view path) const {
    // Only a leading "~/" expands; "~" alone or "~name/x" stays literal.
    if (path.starts_with("~/")) return Platform::folders().home() / fs::path(path.substr(2));
    return fs::path(path);
}

std::optional<std::string> NVInstallerPreferences::preferencesDomain(std::string_view word) {
    // A path gives its domain through its file name minus ".plist": "/a/b/com.x.y.plist" gives
    // "com.x.y". A file without the suffix, or a bare ".plist", gives nothing.
    if (word.starts_with("/") || word.starts_with("~/")) {
        const fs::path file(word);
        const std::string name = file.filename().string();
        constexpr std::string_view suffix = ".plist";
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
        std::string domain = name.substr(0, name.size() - suffix.size());
        // The cut name must pass the same isSinglePathComponent test that a bare domain word
        // passes below.
        if (!isSinglePathComponent(domain)) return std::nullopt;
        return domain;
    }
    if (!isSinglePathComponent(word)) return std::nullopt;
    return std::string(word);
}

// ---- Running a command ------------------------------------------------------

std::string NVInstallerPreferences::runCommand(std::string_view command, const std::vector<CommandValue>& values,
                                               std::optional<plist::Value>* readValue) {
    // The read value is cleared first, so the caller sees nothing when the command fails, finds no
    // key or is not a read.
    if (readValue) readValue->reset();
    Error error;
    const auto words = fillCommand(command, values, &error);
    if (!words) {
        NV_LOG_ERROR("cannot run the command \"{}\": {}", command, error.message);
        return {};
    }
    NV_LOG_INFO("running command: {}", commandText(*words));
    // An all-blank command fills to no words and does nothing.
    if (words->empty()) return {};
    const CommandWord& tool = words->front();
    // The tool must be a word of the text itself; a filled first word matches no tool and ends at
    // "command not found".
    if (isOption(tool, "defaults")) return runDefaults(*words, readValue);
    if (isOption(tool, "pluginkit")) {
        runPluginKit(*words);
        return {};
    }
    if (isOption(tool, "killall")) {
        runKillAll(*words);
        return {};
    }
    NV_LOG_ERROR("{}: command not found", tool.text);
    return {};
}

std::string NVInstallerPreferences::runDefaults(const std::vector<CommandWord>& words,
                                                std::optional<plist::Value>* readValue) {
    // Logs the whole command and answers empty text, so every malformed shape returns through this
    // one place.
    const auto usage = [&] {
        NV_LOG_ERROR("defaults: cannot carry out \"{}\"", commandText(words));
        return std::string();
    };
    // Every action needs at least the tool, the action, the domain and the key.
    if (words.size() < 4) return usage();
    const CommandWord& action = words[1];
    // The domain word is checked by its text, whether filled or not, since domains usually arrive
    // as values.
    const auto domain = preferencesDomain(words[2].text);
    if (!domain) {
        NV_LOG_ERROR("defaults: \"{}\" names no preferences domain", words[2].text);
        return {};
    }
    const std::string& key = words[3].text;
    if (key.empty()) return usage();
    Preferences& store = preferences();
    // Other programs write these domains: read what is stored now.
    store.synchronize(*domain);
    UserDefaults defaults(store, *domain);

    // read and delete take exactly four words; with a fifth word they fall through and are refused
    // by the write check below.
    if (isOption(action, "read") && words.size() == 4) {
        const auto value = defaults.object(key);
        if (!value) {
            NV_LOG_INFO("defaults: the domain/default pair of ({}, {}) does not exist", *domain, key);
            return {};
        }
        if (readValue) *readValue = *value;
        // A newline is appended to the printed value; readRolloutId strips it again.
        return printedValue(*value) + "\n";
    }

    if (isOption(action, "delete") && words.size() == 4) {
        // Presence is checked in the current user's store for any host before removal, so deleting
        // a missing key only logs.
        if (!store.copyValue(key, *domain, PreferenceUser::Current, PreferenceHost::Any)) {
            NV_LOG_INFO("defaults: the domain/default pair of ({}, {}) does not exist", *domain, key);
            return {};
        }
        Error error;
        if (!defaults.remove(key, &error))
            NV_LOG_ERROR("defaults: cannot delete {} of {}: {}", key, *domain, error.description());
        return {};
    }

    // Anything left must be a write whose value starts at the fifth word.
    if (!isOption(action, "write") || words.size() < 5) return usage();
    std::optional<plist::Value> value;
    // -bool takes exactly one more word: "defaults write d k -bool false" has six words.
    if (isOption(words[4], "-bool")) {
        if (words.size() != 6) return usage();
        const auto flag = booleanWord(words[5]);
        if (!flag) return usage();
        value = plist::Value(*flag);
    } else if (isOption(words[4], "-array-add")) {
        if (words.size() < 6) return usage();
        plist::Array array;
        // -array-add appends to the stored list: a stored ["a"] with the words "b" and "c" becomes
        // ["a", "b", "c"], and duplicates are kept.
        if (auto existing = store.copyValue(key, *domain, PreferenceUser::Current, PreferenceHost::Any)) {
            if (plist::Array* items = existing->array()) {
                array = std::move(*items);
            } else {
                // What every reader takes for no list: the list starts anew.
                NV_LOG_WARNING("defaults: {} of {} is not a list; a new list replaces it", key, *domain);
            }
        }
        for (std::size_t i = 5; i < words.size(); ++i) array.push_back(valueOfWord(words[i]));
        value = plist::Value(std::move(array));
    } else if (words.size() == 5 && (words[4].filled || !words[4].text.starts_with("-"))) {
        value = valueOfWord(words[4]);
    } else {
        return usage();
    }
    Error error;
    if (!defaults.set(key, *value, &error))
        NV_LOG_ERROR("defaults: cannot write {} of {}: {}", key, *domain, error.description());
    return {};
}

void NVInstallerPreferences::runPluginKit(const std::vector<CommandWord>& words) {
    // Only "pluginkit -e use|ignore -i <identifier>" is carried out; the identifier may be a
    // filled value.
    if (words.size() != 5 || !isOption(words[1], "-e") || !isOption(words[3], "-i") ||
        (!isOption(words[2], "use") && !isOption(words[2], "ignore"))) {
        NV_LOG_ERROR("pluginkit: cannot carry out \"{}\"", commandText(words));
        return;
    }
    ExtensionControl* control = extensionControl();
    if (!control) return;
    // Reading the text alone is enough here, because the option check above already ruled out a
    // filled action word.
    const bool use = words[2].text == "use";
    const std::string& identifier = words[4].text;
    const bool ours = identifier == kFinderExtensionBundleIdentifier;
    // A run cut short while the extension is off leaves this marker, which
    // has nuv-open or the next run register it again.
    if (ours && !use) {
        // The marker is written before the extension is ignored, so a run cut short between the
        // two steps still leaves it.
        if (const int e = markExtensionOff(installFolder()); e != 0)
            NV_LOG_ERROR("Cannot write {}: {}", extensionOffMarkerPath(installFolder()).string(),
                         std::strerror(e));
    }
    Error error;
    // A failure is logged at info level only and the step goes on; no outcome reaches the caller.
    const bool done = use ? control->useExtension(identifier, &error) : control->ignoreExtension(identifier, &error);
    if (!done) NV_LOG_INFO("pluginkit: {}: {}", identifier, error.message);
    // Its registration is written again (whether or not it started), or
    // this installation has no extension to register.
    if (ours && use && registrationSettled(done, error)) {
        // The marker is cleared only after a use that registrationSettled accepts with its error;
        // otherwise it stays in place for a later registration.
        if (const int e = clearExtensionOffMarker(installFolder()); e != 0)
            NV_LOG_ERROR("Cannot remove {}: {}", extensionOffMarkerPath(installFolder()).string(),
                         std::strerror(e));
    }
}

void NVInstallerPreferences::runKillAll(const std::vector<CommandWord>& words) {
    // Accepts "killall <name>" to ask each match to end, or "killall -9 <name>" to force it;
    // anything else is refused.
    const bool force = words.size() == 3 && isOption(words[1], "-9");
    if (!(force || words.size() == 2)) {
        NV_LOG_ERROR("killall: cannot carry out \"{}\"", commandText(words));
        return;
    }
    const std::string& name = words.back().text;
    RunningApplications* applications = runningApplications();
    if (!applications) return;
    int matched = 0;
    for (const RunningApplication& app : applications->runningApplications()) {
        // This installation's processes only: the same name in another home's
        // installation, or any program so named elsewhere, is not ours.
        if (name.empty() || app.localizedName != name || app.ofAnotherInstallation) continue;
        // Counts matches, not successes, so a process that would not end still suppresses the
        // no-match message.
        ++matched;
        if (!(force ? applications->forceTerminate(app) : applications->terminate(app)))
            NV_LOG_INFO("killall: process {} ({}) could not be ended", app.processIdentifier, name);
    }
    if (matched == 0) NV_LOG_INFO("killall: no matching processes belonging to you were found");
}

// ---- Preferences ------------------------------------------------------------

void NVInstallerPreferences::enableAutoUpdate() {
    NV_LOG_DEBUG("setting defaults to enable auto-update");
    // Auto-update is turned on by deleting the UpgradeDisabled key; when the key is missing, this
    // only logs.
    runCommand("defaults delete com.Nuv.Nuv-Edit UpgradeDisabled");
}

void NVInstallerPreferences::removeReleaseTrackUserDefault() {
    NV_LOG_DEBUG("removing the release track user default");
    runCommand("defaults delete com.Nuv.Nuv-Edit %@", {std::string(kUserDefaultsReleaseTrack)});
}

void NVInstallerPreferences::resetSubsequentRunKeys() {
    NV_LOG_DEBUG("setting {} defaults keys to 0", kUserDefaultsSubsequentRun);
    // The same key is written false in all three domains; the literal "false" is a text word that
    // booleanWord accepts.
    for (const char* domain : {kNuvEditAppIdentifier, kNuvLocalComServerIdentifier, kVodavivAvezedaAppIdentifier})
        runCommand("defaults write %@ %@ -bool false",
                   {std::string(domain), std::string(kUserDefaultsSubsequentRun)});
}

void NVInstallerPreferences::removeLoginItems() {
    NV_LOG_DEBUG("removing {} keys", kUserDefaultsSubsequentRun);
    for (const char* domain : {kNuvEditAppIdentifier, kNuvLocalComServerIdentifier, kVodavivAvezedaAppIdentifier}) {
        runCommand("defaults delete %@ %@", {std::string(domain), std::string(kUserDefaultsSubsequentRun)});
        // Each domain's launch agent is deleted after its key, whether or not the key existed.
        collaborators_.deleteLaunchAgent(domain);
    }
}

void NVInstallerPreferences::removeAllowedDomains() {
    NV_LOG_DEBUG("removing the allowed domains");
    // The list is deleted from the server's own domain, then from the two extension preference
    // files, each given as a path whose "~/" is expanded before it becomes the domain word.
    runCommand("defaults delete com.nuv.Nuv-Local-Com-Server %@", {std::string(kUserDefaultsAllowedDomains)});
    for (const char* path : {kSafariExtensionPreferencesPath, kPendraSafariExtensionPreferencesPath})
        runCommand("defaults delete %@ %@", {expandTilde(path).string(), std::string(kUserDefaultsAllowedDomains)});
}

std::string NVInstallerPreferences::setRolloutId() {
    // uniformRandom(100) draws from 0 to 99, so the rollout number is from 1 to 100; a draw of 41
    // writes 42. It goes in as a %d word, so it is stored as an integer.
    const std::int64_t rollout = static_cast<std::int64_t>(collaborators_.uniformRandom(100)) + 1;
    NV_LOG_DEBUG("Setting RollOutId for Canary {}", rollout);
    runCommand("defaults write com.Nuv.Nuv-Edit %@ %d", {std::string(kUserDefaultsRollOutID), rollout});
    return std::to_string(rollout);
}

std::string NVInstallerPreferences::readRolloutId() {
    NV_LOG_DEBUG("Reading Canary RollOutId from defaults");
    std::optional<plist::Value> value;
    // The text and the value both come from this one read; the text is empty when the key is
    // missing or the command fails.
    std::string text = runCommand("defaults read com.Nuv.Nuv-Edit %@", {std::string(kUserDefaultsRollOutID)}, &value);
    // A number, or a text another program stored; no other kind is a rollout number.
    if (value && !value->is(plist::Kind::Integer) && !value->is(plist::Kind::String)) {
        NV_LOG_INFO("the stored {} is neither a number nor a text", kUserDefaultsRollOutID);
        return {};
    }
    // Strips the newline that runDefaults appends, so "42\n" becomes "42"; a stored text comes
    // back with its newlines removed.
    std::erase(text, '\n');
    return text;
}

void NVInstallerPreferences::removeRolloutId() {
    NV_LOG_DEBUG("Removing Canary RollOutId from defaults");
    runCommand("defaults delete com.Nuv.Nuv-Edit %@", {std::string(kUserDefaultsRollOutID)});
}

std::vector<std::string> NVInstallerPreferences::getAllowedDomainsFromComServer(bool fromComServer) {
    std::optional<plist::Value> value;
    // true reads the server's domain. false reads the extension's preferences by the path as
    // given, without expansion, since preferencesDomain takes the domain from the file name alone.
    if (fromComServer)
        runCommand("defaults read com.nuv.Nuv-Local-Com-Server %@", {std::string(kUserDefaultsAllowedDomains)}, &value);
    else
        runCommand("defaults read %@ %@",
                   {std::string(kPendraSafariExtensionPreferencesPath), std::string(kUserDefaultsAllowedDomains)},
                   &value);
    std::vector<std::string> domains;
    if (!value) return domains;
    const plist::Array* items = value->array();
    if (!items) {
        NV_LOG_INFO("the allowed domains are not a list; taken as none");
        return domains;
    }
    // Items that are not text are skipped without a log, so ["a", 3] gives just "a".
    for (const plist::Value& item : *items)
        if (const std::string* text = item.string()) domains.push_back(*text);
    return domains;
}

void NVInstallerPreferences::addAllowedDomainToExtension(const std::string& domain) {
    // Each call appends one domain as a filled word, so a domain that holds blanks stays one list
    // item.
    runCommand("defaults write %@ %@ -array-add %@",
               {expandTilde(kPendraSafariExtensionPreferencesPath).string(),
                std::string(kUserDefaultsAllowedDomains), domain});
}

void NVInstallerPreferences::checkAllowedDomainsAndLaunchPendra(const std::optional<fs::path>& pendraPath) {
    const std::vector<std::string> serverDomains = getAllowedDomainsFromComServer(true);
    // With no server domains, nothing is copied and nothing is launched, even when a path is
    // recorded.
    if (serverDomains.empty()) return;
    // Domains are copied only into a missing or empty list, so an existing list is neither merged
    // nor duplicated.
    if (getAllowedDomainsFromComServer(false).empty()) {
        for (const std::string& domain : serverDomains) addAllowedDomainToExtension(domain);
    }
    if (!pendraPath || pendraPath->empty()) {
        NV_LOG_INFO("Nuv Tools Pendra has no recorded install path; it is not launched");
        return;
    }
    collaborators_.launchApp(pendraPath->string());
}

std::string NVInstallerPreferences::saveInstallationID() {
    Preferences& store = preferences();
    store.synchronize(kNuvToolsAppGroup);
    UserDefaults group(store, kNuvToolsAppGroup);
    // An existing text identifier is kept and returned; a stored value of another kind is replaced
    // by a fresh UUID.
    if (const auto existing = group.object(kInstallationIDField)) {
        if (const std::string* text = existing->string()) return *text;
        NV_LOG_WARNING("the stored {} is not a text; a new one replaces it", kInstallationIDField);
    }
    const std::string identifier = collaborators_.newUUID();
    group.set(kInstallationIDField, plist::Value(identifier));
    return identifier;
}

void NVInstallerPreferences::saveInstallationType() {
    // Writes the fixed installation type into the application group's suite, where
    // hasInstallationType looks for it.
    UserDefaults(preferences(), kNuvToolsAppGroup).set(kUserDefaultsInstallationType, plist::Value(kInstallationType));
}

bool NVInstallerPreferences::hasInstallationType() {
    Preferences& store = preferences();
    // Synchronized first so that a value written by another program is seen.
    store.synchronize(kNuvToolsAppGroup);
    return UserDefaults(store, kNuvToolsAppGroup).object(kUserDefaultsInstallationType).has_value();
}

void NVInstallerPreferences::generateDeviceID() { collaborators_.deviceIdCheck(); }

// ---- The file-manager extension ---------------------------------------------

void NVInstallerPreferences::enableFinderSyncExtension() {
    NV_LOG_DEBUG("Enabling Finder Sync extension...");
    // Goes through runPluginKit, which handles the left-off marker when this identifier equals
    // kFinderExtensionBundleIdentifier.
    runCommand("pluginkit -e use -i com.Nuv.Nuv-Edit.NuvEditFinderExtension");
}

void NVInstallerPreferences::disableFinderSyncExtension() {
    NV_LOG_DEBUG("Disabling Finder Sync extension...");
    runCommand("pluginkit -e ignore -i com.Nuv.Nuv-Edit.NuvEditFinderExtension");
}

void NVInstallerPreferences::killFinderSyncExtensionProcess() {
    NV_LOG_DEBUG("Killing NuvEditFinderExtension...");
    // Forced, and limited by runKillAll to processes of this installation with exactly this name.
    runCommand("killall -9 NuvEditFinderExtension");
}

bool NVInstallerPreferences::isAppRunningWithBundleIdentifier(const std::string& bundleIdentifier) {
    NV_LOG_DEBUG("[NVInstallManager isAppRunningWithBundleIdentifier] bundleID: {}", bundleIdentifier);
    RunningApplications* applications = runningApplications();
    if (!applications) return false;
    // Another installation's program of that identifier (another home,
    // another login) is not this installation's running.
    auto found = applications->runningApplicationsWithBundleIdentifier(bundleIdentifier);
    std::erase_if(found, [](const RunningApplication& app) { return app.ofAnotherInstallation; });
    NV_LOG_DEBUG("[NVInstallManager isAppRunningWithBundleIdentifier] Apps found: {}", describe(found));
    return !found.empty();
}

bool NVInstallerPreferences::isFinderSyncExtensionRunning() {
    return isAppRunningWithBundleIdentifier(kFinderExtensionBundleIdentifier);
}

void NVInstallerPreferences::enableFinderSyncExtensionWithRetry() {
    // Ignoring and force-ending first means no process left from before can satisfy the running
    // check below.
    disableFinderSyncExtension();
    killFinderSyncExtensionProcess();
    // Makes up to kEnableAttempts registrations; each is followed by an immediate running check
    // and, on failure, a one-second wait. With n attempts, the step gives up after about n
    // seconds.
    for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
        NV_LOG_INFO("[NVInstallManager enableFinderSyncExtensionWithRetry] Attempt number: {}", attempt);
        enableFinderSyncExtension();
        if (isFinderSyncExtensionRunning()) {
            NV_LOG_INFO("[NVInstallManager enableFinderSyncExtensionWithRetry] NuvEditFinderExtension has been "
                        "successfully enabled");
            return;
        }
        collaborators_.sleep(std::chrono::seconds(1));
    }
    // One last check after the final wait catches an extension that started during it; a failure
    // is only logged.
    if (!isFinderSyncExtensionRunning())
        NV_LOG_ERROR("[NVInstallManager enableFinderSyncExtensionWithRetry] NuvEditFinderExtension failed to be "
                     "enabled");
}

}  // namespace nuv
