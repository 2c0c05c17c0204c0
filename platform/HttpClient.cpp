/*
 * Compares names without regard to ASCII case, splits http and https URLs into scheme, host and
 * port, and keeps header fields in their order. Every name comparison goes through lower, which
 * folds only the bytes A to Z, so non-ASCII bytes must match exactly. HttpHeaders holds its fields
 * in one vector: set leaves a single field of a name at the first one's position, add keeps
 * duplicates, and value joins them.
 */
#include "platform/HttpClient.h"

#include <algorithm>

namespace nuv {
namespace {

// Bytes outside A to Z, UTF-8 ones included, come back unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<UrlParts> splitUrl(std::string_view url) {
    UrlParts parts;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    for (char c : url.substr(0, schemeEnd)) parts.scheme += lower(c);
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    // The authority ends at the first "/", "?" or "#", and any user information is dropped up to
    // the last "@", so "u@x@host" leaves "host".
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host: "[::1]:8080" gives host "::1" and port "8080", while "[::1]x" is
    // refused because only ":" may follow "]".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) parts.host += lower(c);
    if (port.empty()) {
        parts.port = parts.scheme == "https" ? 443 : 80;
    } else {
        // At most five digits keeps port * 10 within int. "08080" passes as 8080, and "70000" or
        // "0" are refused below.
        if (port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            parts.port = parts.port * 10 + (c - '0');
        }
        if (parts.port == 0 || parts.port > 65535) return std::nullopt;
    }
    return parts;
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
    for (const auto& field : fields) set(field.first, field.second);
}

void HttpHeaders::set(std::string_view name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->second = std::move(value);
    // Only fields after the first match are erased: the counter i gives each element its position,
    // so the first match is skipped. For A, a, B, A, set("a", "x") leaves A=x, B.
    auto index = static_cast<std::size_t>(first - fields_.begin());
    std::erase_if(fields_, [&, i = std::size_t{0}](const Field& f) mutable {
        return i++ > index && equalsIgnoringCase(f.first, name);
    });
}

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

// Matching fields are joined in order, so two "Accept" fields "a" and "b" give "a, b". A field
// whose value is empty still yields a value, and no field yields nothing.
std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    std::optional<std::string> result;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (!equalsIgnoringCase(fieldName, name)) continue;
        if (result) {
            *result += ", ";
            *result += fieldValue;
        } else {
            result = fieldValue;
        }
    }
    return result;
}

bool HttpHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

}  // namespace nuv
