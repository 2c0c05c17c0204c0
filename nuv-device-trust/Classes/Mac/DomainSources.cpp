/*
 * Extracts a directory domain name from two text sources: the output of `realm list` and an SSSD
 * configuration file. Both parsers split the text with forEachLine and strip blanks with trimmed.
 * Keys and section names are lowered, but values keep their case. Each parser returns the first
 * qualifying entry, or nothing.
 */
#include "nuv-device-trust/Classes/Mac/DomainSources.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace nuv {

namespace {

// Strips spaces, tabs and carriage returns, so lines ending in CRLF parse the same as LF.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The unsigned char cast keeps bytes above 127 valid input for tolower.
std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Visits each line without its newline. A final newline adds no empty line, but blank lines in the
// middle are visited as empty views.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::string> domainFromRealmList(std::string_view output) {
    struct Realm {
        std::string name, domain, configured;
    };
    std::vector<Realm> realms;
    // An unindented line starts a new realm; indented "key: value" lines belong to the latest one,
    // and any before the first realm are ignored. The value runs from the first colon, so "a: b:c"
    // gives "b:c".
    forEachLine(output, [&](std::string_view line) {
        if (trimmed(line).empty()) return;
        if (line.front() != ' ' && line.front() != '\t') {
            realms.push_back({std::string(trimmed(line)), {}, {}});
            return;
        }
        if (realms.empty()) return;
        const std::string_view entry = trimmed(line);
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) return;
        const std::string key = lowered(trimmed(entry.substr(0, colon)));
        const std::string value(trimmed(entry.substr(colon + 1)));
        if (key == "domain-name") realms.back().domain = value;
        if (key == "configured") realms.back().configured = value;
    });
    for (const Realm& realm : realms) {
        // Only an explicit "no" excludes a realm; one with no configured line is still taken. For
        // example, "corp.example" followed by the lines "  domain-name: corp.example" and "
        // configured: kerberos-member" gives "corp.example".
        if (realm.configured == "no") continue;
        const std::string& domain = realm.domain.empty() ? realm.name : realm.domain;
        if (!domain.empty()) return domain;
    }
    return std::nullopt;
}

std::optional<std::string> domainFromSssdConfiguration(std::string_view text) {
    // section (lower case) -> key (lower case) -> value; the first of a key wins.
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::string section;
    forEachLine(text, [&](std::string_view raw) {
        const std::string_view line = trimmed(raw);
        // Comment lines start with '#' or ';'. A header without ']' clears the section, so its
        // keys are dropped until the next valid header.
        if (line.empty() || line.front() == '#' || line.front() == ';') return;
        if (line.front() == '[') {
            const auto close = line.find(']');
            section = close == std::string_view::npos ? std::string() : lowered(trimmed(line.substr(1, close - 1)));
            return;
        }
        const auto equals = line.find('=');
        // Keys before any section are dropped; emplace keeps the first value of a repeated key.
        if (equals == std::string_view::npos || section.empty()) return;
        sections[section].emplace(lowered(trimmed(line.substr(0, equals))),
                                  std::string(trimmed(line.substr(equals + 1))));
    });
    const auto value = [&](const std::string& name, const std::string& key) -> std::string {
        auto found = sections.find(name);
        if (found == sections.end()) return {};
        auto item = found->second.find(key);
        return item == found->second.end() ? std::string() : item->second;
    };
    const std::string domainList = value("sssd", "domains");
    std::string_view domains = domainList;
    // Walks the comma list, skipping empty entries. For example, with domains = Corp.Example and
    // [domain/corp.example] having id_provider = ad and no ad_domain, the result is
    // "Corp.Example". The section is found through the lowered name, but the listed spelling is
    // returned.
    while (true) {
        const auto comma = domains.find(',');
        const std::string name(trimmed(domains.substr(0, comma)));
        if (!name.empty()) {
            const std::string domainSection = "domain/" + lowered(name);
            const std::string provider = lowered(value(domainSection, "id_provider"));
            if (provider == "ad" || provider == "ipa") {
                const std::string own = value(domainSection, provider + "_domain");
                return own.empty() ? name : own;
            }
        }
        if (comma == std::string_view::npos) break;
        domains.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

}  // namespace nuv
