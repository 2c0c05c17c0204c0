/*
 * Reads the distribution's version from os-release text and, on Debian-style systems, refines it
 * with the point release from debian_version. readVersionId reads the first candidate file that
 * exists and parses its VERSION_ID. productVersion caches that result once per object behind a
 * once_flag. exactProductVersion rereads both files at every call. The two free parsing functions
 * take text rather than paths, so they work without any file.
 */
#include "platform/linux/OsReleaseOperatingSystem.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace nuv {
namespace {

// An os-release value: unquoted, or in single or double quotes where a
// backslash escapes the next character.
std::string unquote(std::string_view value) {
    // Trailing blanks and a carriage return are dropped before the quote test, so CRLF files and
    // padded lines still parse; a value that begins with a blank is returned unquoted, blank
    // included.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
    const char quote = value.front();
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        // The first unescaped matching quote ends the value and anything after it is ignored, so
        // "12" # x gives 12; an unclosed quote keeps everything to the end.
        if (c == quote) break;
        // Backslash escapes only inside double quotes, while in single quotes it stays literal; a
        // backslash as the last character is kept as is.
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
        // Blank lines are skipped and blanks before the key are allowed, but "VERSION_ID =" with a
        // space before the equals sign does not match.
        const auto start = view.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        view.remove_prefix(start);
        if (view.substr(0, key.size()) != key) continue;
        found = unquote(view.substr(key.size()));  // the last assignment wins, as in a shell
    }
    return found;
}

std::string exactVersionFromDebianVersion(const std::string& versionId, const std::string& debianVersion) {
    // Without a VERSION_ID there is nothing to refine, so debian_version is ignored.
    if (versionId.empty()) return versionId;
    std::string line = debianVersion.substr(0, debianVersion.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    // The first line must be longer than VERSION_ID plus a dot, begin with VERSION_ID and have a
    // dot right after it: with VERSION_ID 12, "12.8" passes, while "12." and "120.1" fall back to
    // 12.
    if (line.size() <= versionId.size() + 1 || line.compare(0, versionId.size(), versionId) != 0 ||
        line[versionId.size()] != '.')
        return versionId;
    // Only digits and dots may follow, so "12.8a" falls back to VERSION_ID.
    if (line.find_first_not_of("0123456789.", versionId.size()) != std::string::npos) return versionId;
    return line;
}

OsReleaseOperatingSystem::OsReleaseOperatingSystem()
    : OsReleaseOperatingSystem({"/etc/os-release", "/usr/lib/os-release"}, "/etc/debian_version") {}

OsReleaseOperatingSystem::OsReleaseOperatingSystem(std::vector<std::filesystem::path> candidates,
                                                   std::filesystem::path debianVersion)
    : candidates_(std::move(candidates)), debianVersion_(std::move(debianVersion)) {}

std::shared_ptr<OsReleaseOperatingSystem> OsReleaseOperatingSystem::underRoot(const std::filesystem::path& root) {
    return std::make_shared<OsReleaseOperatingSystem>(
        std::vector<std::filesystem::path>{root / "etc/os-release", root / "usr/lib/os-release"},
        root / "etc/debian_version");
}

std::string OsReleaseOperatingSystem::readVersionId() const {
    for (const auto& path : candidates_) {
        std::error_code ec;
        // A candidate that does not exist, or whose existence cannot be checked, is skipped; the
        // first one that exists ends the search even if it holds no VERSION_ID.
        if (!std::filesystem::exists(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return versionIdFromOsRelease(text.str());
    }
    return {};
}

std::string OsReleaseOperatingSystem::productVersion() const {
    // Concurrent first calls read the files only once; later changes to os-release are not seen by
    // this object.
    std::call_once(once_, [this] { versionId_ = readVersionId(); });
    return versionId_;
}

std::string OsReleaseOperatingSystem::exactProductVersion() const {
    const std::string versionId = readVersionId();
    // An empty debian_version path, the constructor's default, turns off the refinement.
    if (debianVersion_.empty()) return versionId;
    std::ifstream in(debianVersion_, std::ios::binary);
    if (!in) return versionId;
    // At most 256 bytes are read, which is enough for the first line; gcount shrinks the buffer to
    // what was actually read.
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return exactVersionFromDebianVersion(versionId, text);
}

OperatingSystemVersion OsReleaseOperatingSystem::operatingSystemVersion() const {
    return parseOperatingSystemVersion(productVersion());
}

}  // namespace nuv
