/*
 * Builds the REST client's error and response values and their log descriptions. NUVError parses a
 * failed call's body into an NUVErrorObject, whose code the result tables compare, and
 * loggableErrorBody decides how much of a body may reach a log: service error answers only, and at
 * most kLoggedErrorBodyLimit bytes of them.
 */
#include "Lirvane/Nuv API/NUVError.h"

#include <fmt/format.h>

#include "Lirvane/Nuv Responses/NUVJsonValues.h"
#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

}  // namespace

std::string loggableErrorBody(const std::optional<std::string>& body) {
    if (!body) return "(null)";
    const std::optional<nlohmann::json> parsed = parseJson(*body);
    const bool serviceError = parsed && parsed->is_object() && jsonText(*parsed, "type") == "error";
    if (!serviceError) return fmt::format("({} bytes, not a service error answer)", body->size());
    // A body of exactly the limit is logged whole.
    if (body->size() <= kLoggedErrorBodyLimit) return *body;
    // Cut at a character boundary.
    std::size_t end = kLoggedErrorBodyLimit;
    while (end > 0 && (static_cast<unsigned char>((*body)[end]) & 0xC0) == 0x80) --end;
    // The loop above starts at the limit byte and steps back over UTF-8 continuation bytes
    // (10xxxxxx), so the cut falls before a multi-byte character; e.g. a 3-byte character at
    // 4095..4097 makes end 4095.
    return fmt::format("{}... ({} bytes)", std::string_view(*body).substr(0, end), body->size());
}

// Any status outside the list becomes InternalServerError; e.g. 418 and 0 both map to 500.
NUVHttpStatus getNuvHttpStatusEnumFromStatusCode(std::int64_t statusCode) {
    switch (statusCode) {
        case 200: case 201: case 202: case 204: case 302: case 304: case 400: case 401:
        case 403: case 404: case 405: case 409: case 412: case 429: case 500: case 503:
            return static_cast<NUVHttpStatus>(statusCode);
        default:
            return NUVHttpStatus::InternalServerError;
    }
}

std::optional<NUVErrorObject> NUVErrorObject::initWithJsonDictionary(const nlohmann::json& dictionary) {
    if (dictionary.is_null()) return std::nullopt;
    NUVErrorObject object;
    object.type_ = jsonText(dictionary, "type");
    object.status_ = jsonInteger(dictionary, "status");
    object.code_ = jsonText(dictionary, "code");
    return object;
}

std::string NUVErrorObject::description() const {
    return fmt::format("Type: {} \n Status: {} \n Code: {}", describe(type_), status_, describe(code_));
}

NUVError::NUVError(std::optional<std::string> response, NUVHttpStatus statusCode)
    : response_(std::move(response)), statusCode_(statusCode) {
    // No body leaves nuvErrorObject_ empty, so every code test on this error is false.
    if (!response_) return;
    std::string reason;
    std::optional<nlohmann::json> json = parseJson(*response_, &reason);
    if (!json) {
        // Only the size: the body may be anything, a document among them.
        NV_LOG_ERROR("[NUVError initWithResponse] - Invalid json format in response ({} bytes). Error: {}",
                     response_->size(), reason);
        // An empty object rather than none, so nuvErrorObject() is set whenever a body exists and
        // only its fields are absent.
        nuvErrorObject_ = NUVErrorObject();
    } else if (json->is_object()) {
        nuvErrorObject_ = NUVErrorObject::initWithJsonDictionary(*json);
    } else {
        nuvErrorObject_ = NUVErrorObject();
    }
}

std::string NUVError::description() const {
    return fmt::format("Response: {} \n StatusCode: {} \n NuvErrorObject: {}",
                       loggableErrorBody(response_), static_cast<std::int64_t>(statusCode_),
                       nuvErrorObject_ ? nuvErrorObject_->description() : std::string("(null)"));
}

std::string NUVResponse::description() const {
    return fmt::format("ResponseObject: {} \n Status: {}", describe(responseObject_),
                       static_cast<std::int64_t>(status_));
}

}  // namespace nuv
