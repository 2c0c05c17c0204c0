/*
 * Tests whether the system's version is at least the entry's "version". compareVersionTexts
 * compares two texts piece by piece, runs of digits by value and other characters by byte.
 * osVersionAtLeast reads the system version once per document through the OperatingSystem port and
 * passes when the wanted text orders at or before it.
 */
#include "nuv-device-trust/Classes/Mac/NUVOSVersionCheck.h"

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

namespace nuv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Example: "12.10" against "12.9": 12 equals 12, '.' equals '.', then the runs "10" and "9" differ
// in length, so the result is 1.
int compareVersionTexts(std::string_view left, std::string_view right) {
    std::size_t i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
        if (isDigit(left[i]) && isDigit(right[j])) {
            // Two runs of digits: their values, compared without reading them
            // into a number (a run may be longer than any integer holds).
            std::size_t iEnd = i, jEnd = j;
            while (iEnd < left.size() && isDigit(left[iEnd])) ++iEnd;
            while (jEnd < right.size() && isDigit(right[jEnd])) ++jEnd;
            std::string_view a = left.substr(i, iEnd - i), b = right.substr(j, jEnd - j);
            while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
            while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
            if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
            if (const int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
            i = iEnd;
            j = jEnd;
            continue;
        }
        // The cast to unsigned char sorts bytes at 0x80 and above after ASCII.
        const auto a = static_cast<unsigned char>(left[i]), b = static_cast<unsigned char>(right[j]);
        if (a != b) return a < b ? -1 : 1;
        ++i;
        ++j;
    }
    const bool leftDone = i >= left.size(), rightDone = j >= right.size();
    if (leftDone && rightDone) return 0;
    // The text that ran out first is smaller: "12" against "12.1" gives -1.
    return leftDone ? -1 : 1;
}

NUVOSVersionCheck::NUVOSVersionCheck(std::shared_ptr<OperatingSystem> operatingSystem)
    : operatingSystem_(std::move(operatingSystem)) {}

bool NUVOSVersionCheck::runCheckWithParameters(const nlohmann::json& parameters, Error* error) {
    const auto version = parameters.find("version");
    // A missing "version" is passed on as JSON null and so fails with the invalid-type error.
    return osVersionAtLeast(version != parameters.end() ? *version : nlohmann::json(), error);
}

bool NUVOSVersionCheck::osVersionAtLeast(const nlohmann::json& version, Error* error) {
    if (!version.is_string()) {
        SetVodavivAvezeDaror(error, kNUVErrorInvalidVersionType, "Invalid version type in OS version check.");
        return false;
    }
    const std::string& wanted = version.get_ref<const std::string&>();
    NUVDT_LOG(1, "Version we are checking for: {}", wanted);
    // The system's version is read once per document.
    const std::string& system = documentSources().once<std::string>("operatingSystemVersion", [this] {
        // Without an OperatingSystem port the version is empty, and the check fails without an
        // error.
        return operatingSystem_ ? operatingSystem_->exactProductVersion() : std::string();
    });
    NUVDT_LOG(1, "System Version: {}", system);
    // An unknown system version never passes.
    if (system.empty()) return false;
    // "12.8" wanted on a "13.0" system gives -1 and passes; equal versions also pass.
    return compareVersionTexts(wanted, system) <= 0;
}

}  // namespace nuv
