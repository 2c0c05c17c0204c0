/*
 * Builds the User-Agent text once per process and caches it. The first call gathers the OS product
 * version, the processor and machine names from "uname -p" and "uname -m", and the installation
 * type from the group preferences suite, then formats them with makeUserAgentString. Every later
 * call returns the cached text under the same mutex, so the commands run only once even when
 * threads call at the same time.
 */
#include <mutex>

#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "logging/Log.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {
namespace {

// Cuts leading and trailing ASCII whitespace, such as the newline a command's output ends with.
// Missing text or text of blanks only gives "".
std::string trimmed(const std::optional<std::string>& text) {
    if (!text) return {};
    constexpr const char* kBlanks = " \t\r\n\v\f";
    const auto first = text->find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    const auto last = text->find_last_not_of(kBlanks);
    return text->substr(first, last - first + 1);
}

}  // namespace

std::string NUVV2Api::makeUserAgentString(const std::string& shortVersion,
                                          const std::optional<std::string>& installationType,
                                          const std::string& productVersion,
                                          const std::string& processor, const std::string& machine) {
    // Example: short version "3.1", installation type "pkg", product version "14.2", processor
    // "arm" and machine "arm64" give the product prefix followed by
    // "/3.1/pkg;Darwin/14.2;arm/arm64". Without an installation type the "/pkg" part is left out.
    std::string text = "Nuv Edit/" + shortVersion;
    if (installationType) text += "/" + *installationType;
    return text + ";Darwin/" + productVersion + ";" + processor + "/" + machine;
}

std::string NUVV2Api::userAgentString() {
    static std::mutex mutex;
    static std::optional<std::string> userAgent;
    std::lock_guard lock(mutex);
    // Whatever the first call built is cached, even when a uname command gave nothing and its part
    // is "".
    if (userAgent) return *userAgent;

    const std::string productVersion = operatingSystem()->productVersion();
    const std::string processor = trimmed(Common::executeCommand("uname -p"));
    const std::string machine = trimmed(Common::executeCommand("uname -m"));
    UserDefaults suite = UserDefaults::suite(NUVUserDefaults::kGroupSuiteName);
    const std::optional<std::string> installationType = suite.string("installationType");
    userAgent = makeUserAgentString(Platform::mainBundle().shortVersion(), installationType,
                                    productVersion, processor, machine);
    NV_LOG_DEBUG("[NUVV2APi userAgentString] - User Agent String is set to {}", *userAgent);
    return *userAgent;
}

}  // namespace nuv
