#pragma once

// What the HTTP client tests share: one request run through a fresh client.

#include <chrono>
#include <string>

#include "platform/linux/CurlHttpClient.h"

namespace nuv::testing {

struct HttpResult {
    HttpOutcome outcome;
    HttpResponse response;
    Error error;
};

inline HttpResult run(const HttpRequest& request, const HttpTransfer& transfer = {},
                      std::chrono::milliseconds defaultLimit = kDefaultHttpTimeLimit) {
    CurlHttpClient client(defaultLimit);
    HttpResult result{};
    result.outcome = client.perform(request, result.response, transfer, &result.error);
    return result;
}

inline HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

}  // namespace nuv::testing
