// Wire formats of the stand-in: targets, form bodies, multipart bodies and
// the service's JSON error body.

#include <algorithm>
#include <cctype>

#include "tools/nuv-cloud-standin/StandinState.h"

namespace nuv::standin {
namespace {

// Compares ASCII case-insensitively. The cast to unsigned char keeps std::tolower defined for
// bytes above 127.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The first header with a matching name wins; any later duplicates are ignored.
std::optional<std::string> find(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (sameIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// Returns -1 for a character that is not a hex digit. percentDecode uses that to leave a malformed
// escape as it is.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `parameter` in a header value "x; a=1; b=\"2\"".
std::optional<std::string> headerParameter(std::string_view value, std::string_view parameter) {
    // Starts at the first ';', so the leading item (the media or disposition type) is never taken
    // as a parameter.
    std::size_t position = value.find(';');
    while (position != std::string_view::npos) {
        ++position;
        while (position < value.size() && value[position] == ' ') ++position;
        const std::size_t equals = value.find('=', position);
        // Returns nothing only when no '=' is left anywhere in the rest of the value.
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = value.substr(position, equals - position);
        std::string result;
        std::size_t end = equals + 1;
        // A quoted value ends at the next unescaped quote, and the quote itself is stepped over.
        // An unterminated quote takes the rest of the value.
        if (end < value.size() && value[end] == '"') {
            ++end;
            while (end < value.size() && value[end] != '"') {
                // A backslash keeps the character after it, so `a\"b` yields `a"b`.
                if (value[end] == '\\' && end + 1 < value.size()) ++end;
                result += value[end++];
            }
            ++end;
        } else {
            while (end < value.size() && value[end] != ';') result += value[end++];
        }
        // The name is not trimmed, so "a =1" does not match the parameter "a".
        if (sameIgnoringCase(name, parameter)) return result;
        // The search resumes after the closing quote, so a ';' inside a quoted value does not
        // split it.
        position = value.find(';', end);
    }
    return std::nullopt;
}

}  // namespace

std::string invalidTokenChallenge() {
    return "Bearer realm=\"Service\", error=\"invalid_token\", "
           "error_description=\"The access token provided is invalid.\"";
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find(headers, name); }
std::optional<std::string> Incoming::header(std::string_view name) const { return find(headers, name); }
std::optional<std::string> Part::header(std::string_view name) const { return find(headers, name); }

// For `form-data; name="file"; filename="x"`, the parameter "filename" gives x.
std::optional<std::string> Part::dispositionParameter(std::string_view parameter) const {
    const std::optional<std::string> disposition = header("Content-Disposition");
    if (!disposition) return std::nullopt;
    return headerParameter(*disposition, parameter);
}

Reply jsonReply(int status, const nlohmann::json& body) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/json");
    // The body is dumped compactly with no indentation.
    reply.body = body.dump();
    return reply;
}

// The service-shaped error body. `code` is left out when empty, and `request_id` is the same for
// every reply.
Reply errorReply(int status, const std::string& code, const std::string& message) {
    nlohmann::json body = {{"type", "error"},
                           {"status", status},
                           {"help_url", "https://developer.nuv.example/guides/api-calls/permissions-and-errors/"},
                           {"message", message},
                           {"request_id", "standin"}};
    if (!code.empty()) body["code"] = code;
    return jsonReply(status, body);
}

// Form bodies pass plusIsBlank as true. Path segments pass false, so a '+' in a path stays
// literal. A '%' without two hex digits after it is copied unchanged.
std::string percentDecode(std::string_view text, bool plusIsBlank) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // For example, "%2F" gives 2 * 16 + 15 = 47, which is '/'.
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            decoded += ' ';
        } else {
            decoded += c;
        }
    }
    return decoded;
}

// The query is cut off first. The path is split before decoding, so an encoded %2F stays inside
// its segment. Empty segments from leading, doubled or trailing slashes are dropped. For example,
// "/2.0/files/12?fields=id" gives 2.0, files and 12.
std::vector<std::string> pathSegments(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The `<=` and the clamp to size let the text after the last slash become the final segment.
    while (start <= target.size()) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        if (slash > start) segments.push_back(percentDecode(target.substr(start, slash - start), false));
        start = slash + 1;
    }
    return segments;
}

std::string queryOf(std::string_view target) {
    const std::size_t mark = target.find('?');
    // Everything after the first '?' is returned undecoded, or an empty string when there is none.
    return mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

// The text is split on '&' before decoding, so an encoded %26 stays inside its value. Empty items
// are skipped, and an item without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t amp = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, amp - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(percentDecode(item, true), std::string());
            } else {
                pairs.emplace_back(percentDecode(item.substr(0, equals), true),
                                   percentDecode(item.substr(equals + 1), true));
            }
        }
        start = amp + 1;
    }
    return pairs;
}

std::optional<std::vector<Part>> parseMultipart(std::string_view body, std::string_view contentType) {
    // The media type prefix is compared case-sensitively.
    if (contentType.substr(0, 19) != "multipart/form-data") return std::nullopt;
    const std::optional<std::string> boundary = headerParameter(contentType, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    // Any preamble before the first delimiter is ignored.
    const std::string delimiter = "--" + *boundary;
    std::size_t position = body.find(delimiter);
    if (position == std::string_view::npos) return std::nullopt;
    std::vector<Part> parts;
    for (;;) {
        position += delimiter.size();
        // The closing "--" returns the parts read so far, which may be none.
        if (body.substr(position, 2) == "--") return parts;
        if (body.substr(position, 2) != "\r\n") return std::nullopt;
        position += 2;
        // A part's headers end at the first blank line.
        const std::size_t headEnd = body.find("\r\n\r\n", position);
        if (headEnd == std::string_view::npos) return std::nullopt;
        Part part;
        std::string_view head = body.substr(position, headEnd - position);
        while (!head.empty()) {
            const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
            const std::string_view line = head.substr(0, lineEnd);
            const std::size_t colon = line.find(':');
            // A header line without a colon makes the whole body fail to parse.
            if (colon == std::string_view::npos) return std::nullopt;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            // The min keeps the last line, which has no CRLF, from stepping past the end of the
            // head.
            head.remove_prefix(std::min(lineEnd + 2, head.size()));
        }
        const std::size_t contentStart = headEnd + 4;
        // A part's content ends at the CRLF in front of the next delimiter, so it may hold any
        // bytes except that sequence.
        const std::size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string_view::npos) return std::nullopt;
        part.content = body.substr(contentStart, next - contentStart);
        parts.push_back(std::move(part));
        // Skipping only the CRLF leaves the position on the delimiter, which the top of the loop
        // steps over.
        position = next + 2;
    }
}

}  // namespace nuv::standin
