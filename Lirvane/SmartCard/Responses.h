#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Lirvane/SmartCard/SmartCardError.h"

namespace nuv {

// An answer to a smart-card command, written as JSON.
class Response {
public:
    virtual ~Response() = default;
    virtual nlohmann::json toJSON() const = 0;
};

struct SignHashResponse final : Response {
    std::string signatureValue;
    explicit SignHashResponse(std::string signature) : signatureValue(std::move(signature)) {}
    nlohmann::json toJSON() const override { return {{"signatureValue", signatureValue}}; }
};

struct ErrorResponse final : Response {
    std::string errorMessage;
    explicit ErrorResponse(SmartCardError error) : errorMessage(errorDescription(error)) {}
    nlohmann::json toJSON() const override { return {{"errorMessage", errorMessage}}; }
};

struct NuvSmartCardUtils {
    // Pretty-printed with sorted keys, every "/" written "\/"; the empty text
    // when the answer cannot be written.
    static std::string responseToJSON(const Response& response);
};

// Reads a JSON text nested at most kMaxJsonDepth arrays and objects deep; a
// deeper text is not JSON. Throws nlohmann::json::exception on bad text.
inline constexpr int kMaxJsonDepth = 64;
nlohmann::json parseJsonWithDepthLimit(std::string_view text);

}  // namespace nuv
