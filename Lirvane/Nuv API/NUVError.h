#pragma once

// The values under the REST client: the status enumeration, the service's
// error body, the error of a failed call and the result of a successful one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Lirvane/Nuv Responses/NUVModel.h"

namespace nuv {

// The HTTP statuses the client tells apart; every other status is 500.
enum class NUVHttpStatus : std::int64_t {
    OK = 200,
    Created = 201,
    Accepted = 202,
    NoContent = 204,
    Found = 302,
    NotModified = 304,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    Conflict = 409,
    PreconditionFailed = 412,
    TooManyRequests = 429,
    InternalServerError = 500,
    ServiceUnavailable = 503,
};

// getNuvHttpStatusEnumFromStatusCode:
NUVHttpStatus getNuvHttpStatusEnumFromStatusCode(std::int64_t statusCode);

// The service's error body.
class NUVErrorObject {
public:
    // Nothing for a JSON null; for any other value the keys that are present
    // and not null (an object's "type", "status" and "code").
    static std::optional<NUVErrorObject> initWithJsonDictionary(const nlohmann::json& dictionary);

    const std::optional<std::string>& type() const { return type_; }
    // A number, or a text holding one; 0 when absent.
    std::int64_t status() const { return status_; }
    // What the result codes compare ("trashed", "item_name_in_use", ...).
    const std::optional<std::string>& code() const { return code_; }
    std::string description() const;

private:
    std::optional<std::string> type_;
    std::int64_t status_ = 0;
    std::optional<std::string> code_;
};

// How an error answer's body may appear in a log: a service error answer (a
// JSON object whose "type" is "error") as it stands, cut to kLoggedErrorBodyLimit
// bytes; any other body (a document, a page, a partial download) by its size
// alone; "(null)" for none.
inline constexpr std::size_t kLoggedErrorBodyLimit = 4096;
std::string loggableErrorBody(const std::optional<std::string>& body);

// The error value of a failed REST call.
class NUVError {
public:
    // initWithResponse:statusCode: — a body that is not JSON, or JSON that is
    // not an object, gives an empty error object; no body gives none.
    NUVError(std::optional<std::string> response, NUVHttpStatus statusCode);

    const std::optional<std::string>& response() const { return response_; }
    NUVHttpStatus statusCode() const { return statusCode_; }
    const std::optional<NUVErrorObject>& nuvErrorObject() const { return nuvErrorObject_; }
    std::string description() const;
    // Set when an upload got no answer and the service could not be asked
    // whether it holds it: it may have been stored, so it is not sent again.
    bool sentWithoutAnswer() const { return sentWithoutAnswer_; }
    void setSentWithoutAnswer() { sentWithoutAnswer_ = true; }

private:
    std::optional<std::string> response_;
    NUVHttpStatus statusCode_;
    std::optional<NUVErrorObject> nuvErrorObject_;
    bool sentWithoutAnswer_ = false;
};

// The result of a successful JSON call.
class NUVResponse {
public:
    NUVResponse(std::shared_ptr<const NUVModel> responseObject, NUVHttpStatus status)
        : responseObject_(std::move(responseObject)), status_(status) {}

    const std::shared_ptr<const NUVModel>& responseObject() const { return responseObject_; }
    NUVHttpStatus status() const { return status_; }
    std::string description() const;

private:
    std::shared_ptr<const NUVModel> responseObject_;
    NUVHttpStatus status_;
};

}  // namespace nuv
