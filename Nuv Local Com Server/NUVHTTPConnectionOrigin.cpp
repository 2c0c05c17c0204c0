// The origin allow-list: the service's own domains (deployment values) and
// the administrator's "Domains" list of the program's standard defaults.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "Nuv Local Com Server/NUVPlistJson.h"
#include "Nuv Local Com Server/ServerLog.h"
#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/OutsideJson.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {
namespace {

// Result of parseURL. The scheme stays empty when the text before the first colon does not read as
// one, and the rest is then taken as a relative reference.
struct ParsedURL {
    std::string scheme;  // empty for a relative reference
    std::string host;    // as written; empty when there is none
    std::optional<std::string> port;  // digits as written; nothing when absent or empty
};

// Letters and digits pass by std::isalnum; of the rest, only the listed punctuation passes.
// Spaces, double quotes, backslashes and angle brackets all make parseURL reject the whole text.
bool isURLCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads the text as an absolute or relative URL reference; nothing when it
// holds characters a URL cannot, or an authority that does not read.
std::optional<ParsedURL> parseURL(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return isURLCharacter(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    ParsedURL url;
    std::string_view rest = text;
    const std::size_t colon = rest.find(':');
    const std::size_t delimiter = rest.find_first_of("/?#");
    // A colon ends a scheme only when it is not the first character and comes before any of "/?#".
    // For example, in "a/b:c" the slash at 1 comes before the colon at 3, so there is no scheme.
    if (colon != std::string_view::npos && colon > 0 && (delimiter == std::string_view::npos || colon < delimiter)) {
        const std::string_view scheme = rest.substr(0, colon);
        const bool schemeOk =
            std::isalpha(static_cast<unsigned char>(scheme[0])) &&
            std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            });
        // A prefix such as "1x" fails the scheme rules, so the text stays whole and is read as
        // relative.
        if (schemeOk) {
            url.scheme = scheme;
            rest.remove_prefix(colon + 1);
        }
    }
    // Without "//" there is no authority, so host and port stay empty. For example,
    // "localhost:8080" yields scheme "localhost", the rest "8080", and an empty host, which both
    // callers then refuse.
    if (rest.substr(0, 2) != "//") return url;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view portText;
    bool hasPort = false;
    // A bracketed host keeps its brackets, and only ":port" may follow the ']'.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // For example, "example.com:8443" splits into host "example.com" and port "8443".
        // "example.com:" sets hasPort with empty text, which leaves port absent.
        const std::size_t portColon = authority.find(':');
        url.host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
            hasPort = true;
        }
        if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (hasPort) {
        // The port must be digits only; an empty port counts as absent.
        if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (!portText.empty()) url.port = std::string(portText);
    }
    return url;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether the whole of `text` matches `pattern`, where "*" stands for any run
// of characters and every other character only for itself, letter case
// aside. Iterative, linear in space: no input can make it recurse.
bool wildcardMatchIgnoringCase(std::string_view pattern, std::string_view text) {
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // `star` is the last '*' seen and `mark` the text position it began absorbing from. On a
    // mismatch, the star takes one more character and matching resumes just after it, so at most
    // one backtrack point is ever kept.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && same(pattern[p], text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

std::optional<std::string> NUVHTTPConnection::getOrigin(std::string_view text) {
    const auto url = parseURL(text);
    if (!url) return std::nullopt;
    int defaultPort = 0;
    if (equalsIgnoringCase(url->scheme, "http")) {
        defaultPort = 80;
    } else if (equalsIgnoringCase(url->scheme, "https")) {
        defaultPort = 443;
    } else {
        HTTP_LOG_ERROR("[NUVHTTPConnection getOrigin] - Invalid url scheme {}", url->scheme);
        return std::nullopt;
    }
    if (url->host.empty()) return std::nullopt;
    if (url->port) {
        unsigned long port = 0;
        const auto* begin = url->port->data();
        auto [end, ec] = std::from_chars(begin, begin + url->port->size(), port);
        if (ec == std::errc() && port != static_cast<unsigned long>(defaultPort))
            return url->scheme + "://" + url->host + ":" + std::to_string(port);
        // The port holds only digits, so from_chars can fail only on overflow; the digits are then
        // kept as written.
        if (ec != std::errc()) return url->scheme + "://" + url->host + ":" + *url->port;
    }
    return url->scheme + "://" + url->host;
}

std::optional<NUVHTTPOrigin> NUVHTTPConnection::isOriginAllowed(const std::optional<std::string>& origin) {
    if (!origin) {
        HTTP_LOG_WARN("Rejecting Origin: null value for Origin header in request object");
        return std::nullopt;
    }
    const auto url = parseURL(*origin);
    if (!url) {
        HTTP_LOG_WARN("Rejecting Origin: didn't parse into URL");
        return std::nullopt;
    }
    if (url->scheme != "https") {
        HTTP_LOG_WARN("Rejecting Origin: not using https scheme");
        return std::nullopt;
    }
    if (url->host.empty()) {
        HTTP_LOG_WARN("Rejecting Origin: host does not appear in URL");
        return std::nullopt;
    }
    // The deployment's suffixes are checked first. A host whose final bytes equal a suffix is
    // accepted, and the second argument of NUVHTTPOrigin marks which list matched.
    for (const std::string& suffix : Platform::deployment().serviceDomainSuffixes()) {
        HTTP_LOG_DEBUG("Checking {} against approved domain {}", url->host, suffix);
        if (url->host.size() >= suffix.size() &&
            url->host.compare(url->host.size() - suffix.size(), suffix.size(), suffix) == 0) {
            HTTP_LOG_INFO("Accepted Origin: {}", *origin);
            return NUVHTTPOrigin(*origin, true);
        }
    }
    const std::string candidate = url->host + ":" + url->port.value_or("443");
    const std::optional<plist::Value> domains = UserDefaults::standard().object("Domains");
    // A missing or non-array "Domains" skips this list, and non-text entries are skipped one by
    // one.
    const plist::Array* entries = domains ? domains->array() : nullptr;
    if (entries) {
        for (const plist::Value& entry : *entries) {
            const std::string* text = entry.string();
            if (!text) continue;
            HTTP_LOG_DEBUG("Checking {} against allowed domain {}", *origin, *text);
            std::string pattern = *text;
            // An entry without a colon matches only port 443, so "*.x.com" matches "a.x.com:443"
            // but not "a.x.com:8443".
            if (pattern.find(':') == std::string::npos) pattern += ":443";
            if (wildcardMatchIgnoringCase(pattern, candidate)) {
                HTTP_LOG_INFO("Accepted Origin: {}", *origin);
                return NUVHTTPOrigin(*origin, false);
            }
        }
    }
    HTTP_LOG_WARN("Rejecting Origin: {} does not match any approved domains", NUVMetricsQueue::boundedOrigin(*origin));
    // Recorded off this thread, at a bounded rate, with the origin cut short:
    // a page can send refused requests as fast as it likes.
    std::size_t leftOut = 0;
    // When the rate limit refuses this one, nothing is recorded. Otherwise `leftOut` reports how
    // many refusals were dropped before it.
    if (!NUVMetricsQueue::admitRefusal(&leftOut)) return std::nullopt;
    if (leftOut > 0) HTTP_LOG_INFO("{} refused requests before this one were not recorded as metrics", leftOut);
    // The lambda holds its own copies of the shortened origin and the "Domains" value, so it does
    // not depend on this request's lifetime or on later changes to the preferences.
    NUVMetricsQueue::post([origin = NUVMetricsQueue::boundedOrigin(*origin), domains] {
        MetricParams info{{"origin_domain", origin}};
        if (domains && domains->array()) {
            if (auto list = plistToJson(*domains))
                if (auto text = writeJson(*list, 2)) info["whitelisted_domains"] = *text;
        }
        NuvToolsMetricsImpl::metricForOpenWithElement(0, info);
    });
    return std::nullopt;
}

}  // namespace nuv
