#include "common/NUVProcessHandler.h"

#include <locale.h>
#include <wctype.h>

#include <string_view>

#include "logging/Log.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

RunningApplications& applications() { return Platform::get<RunningApplications>(); }

// Decodes one UTF-8 character at `i`. A byte that starts no valid sequence
// stands for itself, outside the range of characters.
char32_t nextCharacter(const std::string& s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const int extra = lead < 0x80                  ? 0
                      : lead >= 0xC2 && lead < 0xE0 ? 1
                      : lead >= 0xE0 && lead < 0xF0 ? 2
                      : lead >= 0xF0 && lead < 0xF5 ? 3
                                                    : -1;
    if (extra == 0) {
        ++i;
        return lead;
    }
    if (extra > 0 && i + static_cast<std::size_t>(extra) < s.size()) {
        char32_t c = lead & (0x7F >> (extra + 1));
        bool valid = true;
        for (int k = 1; k <= extra && valid; ++k) {
            const auto next = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (valid) {
            i += static_cast<std::size_t>(extra) + 1;
            return c;
        }
    }
    ++i;
    return 0x110000u + lead;
}

char32_t folded(char32_t c) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    if (!utf8 || c >= 0x110000u) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or
// characters above U+10FFFF.
bool isWellFormedUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - i <= static_cast<std::size_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// The launcher's output decoded as UTF-8 text; output that is no UTF-8 decodes
// to nothing, which the log shows as "(null)".
std::string decodedOutput(const std::string& bytes) {
    return isWellFormedUtf8(bytes) ? bytes : std::string("(null)");
}


}  // namespace

bool NUVProcessHandler::namesEqualIgnoringCase(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (folded(nextCharacter(a, i)) != folded(nextCharacter(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

NUVProcessHandler::Application NUVProcessHandler::runningApplicationWithName(const std::string& name) {
    for (auto& app : applications().runningApplications()) {
        if (!app.localizedName.empty() && namesEqualIgnoringCase(app.localizedName, name)) return app;
    }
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

void NUVProcessHandler::quitRunningAppWithName(const std::string& name) {
    NV_LOG_DEBUG("[NUVProcessHandler quitRunningAppWithName] - quitting app with name: {}", name);
    quitRunningApp(runningApplicationWithName(name));
}

void NUVProcessHandler::quitRunningAppWithIdentifier(const std::string& bundleIdentifier) {
    NV_LOG_DEBUG("[NUVProcessHandler quitRunningAppWithIdentifier] - quitting app with identifier: {}",
                 bundleIdentifier);
    quitRunningApp(runningApplicationWithIdentifier(bundleIdentifier));
}

void NUVProcessHandler::launchAppAtPath(const std::string& path) {
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] - launching app at path: {}", path);
    const OperatingSystemVersion version = operatingSystemVersion();
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] - operating system version: {}.{}.{}",
                 version.majorVersion, version.minorVersion, version.patchVersion);
    // Every version starts applications through the launcher, which stands
    // for "/usr/bin/open".
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] Using /usr/bin/open to launch app at path: {}", path);
    const LaunchOutput result = applications().openApplication(path);
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] open output: {}", decodedOutput(result.output));
    NV_LOG_DEBUG("[NUVProcessHandler launchAppAtPath] open error: {}", decodedOutput(result.errorOutput));
}

NUVProcessHandler::OperatingSystemVersion NUVProcessHandler::operatingSystemVersion() {
    return operatingSystem()->operatingSystemVersion();
}

}  // namespace nuv
