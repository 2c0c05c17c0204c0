/*
 * Helpers for URLs and for request logging. detailedDescription lists a request's header fields,
 * masking the values that isAuthorizationHeader picks out. URLByAppendingQueryString joins a query
 * onto the URL's text as given and parses the result again.
 */
#include "Lirvane/Nuv API/NUVURLUtils.h"

#include "Lirvane/Utilities/NUVUtils.h"

namespace nuv {
namespace {

// How many characters at the end of an authorisation value stay readable in a log line.
constexpr std::size_t kVisibleLength = 4;

}  // namespace

bool isAuthorizationHeader(std::string_view name) {
    // Field names compare without regard to case, as HTTP field names do, so "authorization" is
    // masked too.
    return equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "NuvApi");
}

std::string detailedDescription(const HttpRequest& request) {
    std::string own = "<" + request.method + " " + request.url + ">";
    if (request.headers.empty()) return own;
    std::string text = "{ headers {\n";
    for (const auto& [name, value] : request.headers.fields()) {
        text += "     " + name + " = ";
        text += isAuthorizationHeader(name) ? NUVUtils::obfuscateWithVisibleLength(value, kVisibleLength)
                                            : value;
        text += ";\n";
    }
    text += " }";
    return own + " " + text;
}

std::optional<Url> URLByAppendingQueryString(const Url& url, std::string_view query) {
    if (query.empty()) return url;
    std::string text = url.absoluteString();
    text += url.hasQuery() ? "&" : "?";
    text += query;
    return Url::parse(text);
}

}  // namespace nuv
