/*
 * Turns version texts into three numbers and looks up the installed operating-system port.
 */
#include "platform/OperatingSystem.h"

#include <cctype>
#include <climits>

#include "platform/Platform.h"

namespace nuv {
namespace {

// The leading decimal number of `part`, clamped to int; 0 when there is none.
int leadingNumber(std::string_view part) {
    long long value = 0;
    for (char c : part) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = value * 10 + (c - '0');
        // Stops once the value passes INT_MAX, so a run of many digits gives INT_MAX rather than
        // overflowing.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

OperatingSystemVersion parseOperatingSystemVersion(const std::string& text) {
    int parts[3] = {0, 0, 0};
    std::string_view rest = text;
    // Example: "22.04" gives 22 and 4 with patch 0; "12abc.x" gives 12, 0, 0; parts past the third
    // are ignored.
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
        const auto dot = rest.find('.');
        parts[i] = leadingNumber(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

std::shared_ptr<OperatingSystem> operatingSystem() {
    return Platform::require<OperatingSystem>();
}

}  // namespace nuv
