#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"
#include "platform/Url.h"

namespace nuv {

// The request's header fields for a debug log line, the values of
// "Authorization" and "NuvApi" masked (every character but the last four
// becomes "*"); a request without fields is described by its own line alone.
std::string detailedDescription(const HttpRequest& request);

// The URL with `query` appended as given: after "&" when the URL has a query
// (even an empty one), after "?" otherwise. An empty query gives the URL
// unchanged; a result that is not a URL gives nothing.
std::optional<Url> URLByAppendingQueryString(const Url& url, std::string_view query);

// The request fields that carry a file's authorisation.
bool isAuthorizationHeader(std::string_view name);

}  // namespace nuv
