#pragma once

// The metrics library's exported C functions. None of them lets an exception
// out.

#include <cstdint>

#include "platform/PropertyList.h"
#include "telvoro/Telvoro.h"

#define NUV_METRICS_EXPORT __attribute__((visibility("default")))

extern "C" {

// Puts the map's entries, in its order, into `output` as pairs of pointers into
// the map's own texts, followed by the closing pair of two null pointers;
// `output` has room for at least size + 1 pairs. Returns the number of entries,
// or -1 when a value is not text (then `output` holds only the closing pair).
// A null map gives the closing pair alone.
NUV_METRICS_EXPORT int DictToArray(const nuv::plist::Dictionary* dictionary,
                                   KeyValuePair* output) noexcept;

// The collector's HTTP callback: posts `payload` to `url` with `headers`
// (MetricsHttpService::SendMetric) and returns its result code; 999 when the
// post raised a failure. The first argument is not used.
NUV_METRICS_EXPORT std::int32_t HttpPostCallback(void* unused, const char* url,
                                                 const char* payload,
                                                 const KeyValuePair* headers) noexcept;

// The collector's log callback: hands the line to the library's LogHelper,
// levels 0, 1 and 2 as they are and every other level as 3. The first argument
// is not used.
NUV_METRICS_EXPORT void LogCallback(void* unused, std::int32_t level,
                                    const char* message) noexcept;
}
