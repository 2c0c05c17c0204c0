#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/Error.h"

namespace nuv {

// The JSON reader's error domain and code for text that is not JSON.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kPropertyListReadCorruptError = 3840;

// Deepest nesting of arrays and objects accepted in outside JSON (the
// outermost counts 1).
inline constexpr int kManifestMaxDepth = 64;

// Reads a release manifest as the platform's JSON reader does without options:
// the top level must be an object or an array. Text that is not JSON, nests
// deeper than kManifestMaxDepth or is not UTF-8 gives nothing and the error
// "NSCocoaErrorDomain" 3840 with the reason.
std::optional<nlohmann::json> parseManifestJson(std::string_view text, Error* error);

}  // namespace nuv
