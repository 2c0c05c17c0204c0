#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "metrics/LogHelper.h"
#include "platform/HttpClient.h"
#include "telvoro/Telvoro.h"

namespace nuv {

// Posts the collector's batches: stamps every record with "created", sends
// the batch as pretty-printed JSON and maps the answer to a result code.
class MetricsHttpService {
public:
    // Result codes besides the answer's own status.
    // A final status 200-399 that is no redirect, after any 307 or 308 was
    // followed; an unfollowed redirect gives its own status.
    static constexpr std::int32_t kAccepted = 200;
    static constexpr std::int32_t kNoAnswer = 0;       // no answer within the limit
    static constexpr std::int32_t kPayloadFailure = 999;

    // Posts `payload` (a JSON array of objects) to `url` with the header list
    // (may be null; read up to its first pair holding a null pointer). Throws
    // std::invalid_argument when the payload is not an array of objects or a
    // text is missing; HttpPostCallback turns that into 999.
    static std::int32_t SendMetric(const KeyValuePair* headers, const char* payload,
                                   const char* url);

    static std::shared_ptr<LogHelper> logHelper();
    static void setLogHelper(std::shared_ptr<LogHelper> logHelper);
    // The client used for posts; when none is set, the registry's HttpClient,
    // else the platform's own, made at the first post and kept.
    static void setSession(std::shared_ptr<HttpClient> session);
    // How long a post waits for its answer: 30 seconds unless set.
    static void setPostTimeLimit(std::chrono::milliseconds limit);
};

}  // namespace nuv
