/*
 * Finds the session's running applications through the RunningApplications port of the Platform
 * registry, either by name without regard to case or by exact bundle identifier. It can ask an
 * application whether it has finished launching, ask it to quit, or start a bundle through the
 * launcher. All name lookups share one comparison, which decodes both names as UTF-8 and
 * lowercases each character. The single-application methods take the first match the port lists.
 * When nothing matches they return an empty Application, which the running and quit checks treat
 * as not running and nothing to quit.
 */
#include "common/NUVProcessHandler.h"

#include <locale.h>
#include <wctype.h>

#include <string_view>

#include "logging/Log.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Each call goes back to Platform::get; this file keeps no reference to the port of its own.
RunningApplications& applications() { return Platform::get<RunningApplications>(); }

// Decodes one UTF-8 character at `i`. A byte that starts no valid sequence
// stands for itself, outside the range of characters.
char32_t nextCharacter(const std::string& s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (const auto c = decodeUtf8(s, i)) return *c;
    // An invalid byte maps above 0x10FFFF so it can never equal a real character after folding: a
    // lone byte 0xC3 becomes 0x1100C3, which only the same invalid byte matches.
    return 0x110000u + lead;
}

char32_t folded(char32_t c) {
    // Created on the first call, with thread-safe static initialisation, and never freed. When the
    // system has no C.UTF-8 locale it stays null, and non-ASCII characters are then compared
    // unfolded.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // ASCII folds without the locale, so plain ASCII names still compare without regard to case
    // when the locale failed to load.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    // Values from 0x110000 up encode invalid bytes (see nextCharacter) and pass through unchanged,
    // never reaching towlower_l.
    if (!utf8 || c >= 0x110000u) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// The launcher's output decoded as UTF-8 text; output that is no UTF-8 decodes
// to nothing, which the log shows as "(null)".
std::string decodedOutput(const std::string& bytes) {
    return isValidUtf8(bytes) ? bytes : std::string("(null)");
}


}  // namespace

// Walks both strings in step, one decoded character from each, so names whose UTF-8 byte lengths
// differ can still match when their folded characters agree. The final check rejects a name that
// is a prefix of the other, as "Nuv" against "Nuv Edit".
bool NUVProcessHandler::namesEqualIgnoringCase(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (folded(nextCharacter(a, i)) != folded(nextCharacter(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

std::vector<RunningApplication> NUVProcessHandler::runningApplicationsWithName(const std::string& name) {
    std::vector<RunningApplication> found;
    for (auto& app : applications().runningApplications()) {
        // Applications without a name are skipped, since an empty name would otherwise equal an
        // empty `name`. Applications of another installation are skipped too, which keeps them out
        // of every name lookup and so out of quitRunningAppsWithName.
        if (app.ofAnotherInstallation || app.localizedName.empty()) continue;
        if (namesEqualIgnoringCase(app.localizedName, name)) found.push_back(std::move(app));
    }
    return found;
}

NUVProcessHandler::Application NUVProcessHandler::runningApplicationWithName(const std::string& name) {
    auto found = runningApplicationsWithName(name);
    if (!found.empty()) return std::move(found.front());
    NV_LOG_DEBUG("[NUVProcessHandler runningApplicationWithName] - no running app found with name: {}", name);
    return std::nullopt;
}

NUVProcessHandler::Application NUVProcessHandler::runningApplicationWithIdentifier(
    const std::string& bundleIdentifier) {
    auto apps = applications().runningApplicationsWithBundleIdentifier(bundleIdentifier);
    if (apps.empty()) {
        NV_LOG_DEBUG("[NUVProcessHandler runningApplicationWithIdentifier] - no running app found with identifier: {}",
                     bundleIdentifier);
        return std::nullopt;
    }
    return std::move(apps.front());
}

bool NUVProcessHandler::isAppRunning(const Application& application) {
    // An application that was found but is still launching counts as not running.
    return application && applications().isFinishedLaunching(*application);
}

bool NUVProcessHandler::isAppRunningWithName(const std::string& name) {
    NV_LOG_DEBUG("[NUVProcessHandler isAppRunningWithName] - checking app running with name: {}", name);
    return isAppRunning(runningApplicationWithName(name));
}

bool NUVProcessHandler::isAppRunningWithIdentifier(const std::string& bundleIdentifier) {
    NV_LOG_DEBUG("[NUVProcessHandler isAppRunningWithIdentifier] - checking app running with identifier: {}",
                 bundleIdentifier);
    return isAppRunning(runningApplicationWithIdentifier(bundleIdentifier));
}

void NUVProcessHandler::quitRunningApp(const Application& application) {
    // A polite request: its answer is not read and nothing is forced.
    if (application) applications().terminate(*application);
}

std::vector<RunningApplication> NUVProcessHandler::quitRunningAppsWithName(const std::string& name) {
    NV_LOG_DEBUG("[NUVProcessHandler quitRunningAppWithName] - quitting app with name: {}", name);
    // Every one of this installation: a run killed half-way may have left a
    // second process of a name running.
    auto found = runningApplicationsWithName(name);
    for (const auto& app : found) applications().terminate(app);
    return found;
}

void NUVProcessHandler::quitRunningAppWithName(const std::string& name) { quitRunningAppsWithName(name); }

void NUVProcessHandler::quitRunningAppWithIdentifier(const std::string& bundleIdentifier) {
    NV_LOG_DEBUG("[NUVProcessHandler quitRunningAppWithIdentifier] - quitting app with identifier: {}",
                 bundleIdentifier);
    quitRunningApp(runningApplicationWithIdentifier(bundleIdentifier));
}

void NUVProcessHandler::launchAppAtPath(const std::string& path) {
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] - launching app at path: {}", path);
    // Read only for the log lines; the launch itself does not depend on it.
    const OperatingSystemVersion version = operatingSystemVersion();
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] - operating system version: {}.{}.{}",
                 version.majorVersion, version.minorVersion, version.patchVersion);
    // Every version starts applications through the launcher, which stands
    // for "/usr/bin/open".
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] Using /usr/bin/open to launch app at path: {}", path);
    // Only the output and error output of the result are used here, so a failed launch shows only
    // in the error text logged below.
    const LaunchOutput result = applications().openApplication(path);
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] open output: {}", decodedOutput(result.output));
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] open error: {}", decodedOutput(result.errorOutput));
}

NUVProcessHandler::OperatingSystemVersion NUVProcessHandler::operatingSystemVersion() {
    return operatingSystem()->operatingSystemVersion();
}

}  // namespace nuv
