#include "platform/linux/OsReleaseOperatingSystem.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace nuv {
namespace {

// An os-release value: unquoted, or in single or double quotes where a
// backslash escapes the next character.
std::string unquote(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
    const char quote = value.front();
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == quote) break;
        if (c == '\\' && quote == '"' && i + 1 < value.size()) {
            out += value[++i];
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string versionIdFromOsRelease(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string found;
    static constexpr std::string_view key = "VERSION_ID=";
    while (std::getline(in, line)) {
        std::string_view view = line;
        const auto start = view.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        view.remove_prefix(start);
        if (view.substr(0, key.size()) != key) continue;
        found = unquote(view.substr(key.size()));  // the last assignment wins, as in a shell
    }
    return found;
}

OsReleaseOperatingSystem::OsReleaseOperatingSystem()
    : OsReleaseOperatingSystem({"/etc/os-release", "/usr/lib/os-release"}) {}

OsReleaseOperatingSystem::OsReleaseOperatingSystem(std::vector<std::filesystem::path> candidates)
    : candidates_(std::move(candidates)) {}

std::string OsReleaseOperatingSystem::productVersion() const {
    std::call_once(once_, [this] {
        for (const auto& path : candidates_) {
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) continue;
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            versionId_ = versionIdFromOsRelease(text.str());
            return;
        }
    });
    return versionId_;
}

OperatingSystemVersion OsReleaseOperatingSystem::operatingSystemVersion() const {
    return parseOperatingSystemVersion(productVersion());
}

}  // namespace nuv
