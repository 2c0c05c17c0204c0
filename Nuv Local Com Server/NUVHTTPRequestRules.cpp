// What the server reads of a request, decided from its header alone.

#include "Nuv Local Com Server/NUVHTTPConnection.h"

namespace nuv {
namespace {

// substr clamps when text is shorter than prefix, so "/stat" against "/status" is simply false
// instead of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool NUVHTTPConnection::expectsRequestBody(std::string_view method, std::string_view target) {
    if (method == "POST") return target != "/status";
    return method == "PUT";
}

bool NUVHTTPConnection::supportsMethod(std::string_view method, std::string_view target,
                                       std::optional<std::uint64_t> declaredLength, bool chunked) {
    if (method == "GET" && startsWith(target, "/status")) return true;
    if (method == "POST" || method == "OPTIONS") {
        // A POST or OPTIONS on one of these prefixes is decided here, refused when chunked or over
        // kMaximumRequestBodyLength; on any other target only GET and HEAD remain allowed.
        for (std::string_view prefix :
             {"/status", "/application_request?", "/application_command?", "/identity_parameters"}) {
            if (startsWith(target, prefix))
                return !chunked && declaredLength.value_or(0) <= kMaximumRequestBodyLength;
        }
    }
    return method == "GET" || method == "HEAD";
}

std::optional<int> NUVHTTPConnection::answerForHeader(std::string_view method, std::string_view target,
                                                     std::optional<std::uint64_t> declaredLength, bool chunked) {
    // Body framing is checked before the method: a PUT without length or chunking is 400, a PUT
    // with a length passes here and becomes 405 below, and POST /status expects no body, so a
    // nonzero length there is 400.
    if (expectsRequestBody(method, target)) {
        if (!chunked && !declaredLength) return 400;
    } else if (chunked || (declaredLength && *declaredLength != 0)) {
        return 400;
    }
    if (!supportsMethod(method, target, declaredLength, chunked)) return 405;
    return std::nullopt;
}

}  // namespace nuv
