#include "Nuv Local Com Server/NUVHTTPResponses.h"

#include <algorithm>

namespace nuv {

HTTPHeaders NUVHTTPCORSDataResponse::httpHeaders() const {
    HTTPHeaders headers{{"Content-Type", "text/json"},
                        {"Access-Control-Allow-Origin", accessControlAllowOrigin_},
                        {"Access-Control-Allow-Method", accessControlAllowMethod_}};
    if (accessControlAllowCredentials_) headers.emplace_back("Access-Control-Allow-Credentials", "true");
    if (accessControlAllowPrivateNetwork_) headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    return headers;
}

HTTPHeaders NUVHTTPCORSAsyncDataResponse::httpHeaders() const {
    HTTPHeaders headers{{"Content-Type", "text/json"},
                        {"Access-Control-Allow-Origin", accessControlAllowOrigin_},
                        {"Access-Control-Allow-Method", accessControlAllowMethod_}};
    if (accessControlAllowCredentials_) headers.emplace_back("Access-Control-Allow-Credentials", "true");
    return headers;
}

std::size_t NUVHTTPAsyncDataResponse::contentLength() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

std::size_t NUVHTTPAsyncDataResponse::offset() const {
    std::lock_guard lock(mutex_);
    return offsetValue_;
}

void NUVHTTPAsyncDataResponse::setOffset(std::size_t offset) {
    std::lock_guard lock(mutex_);
    offsetValue_ = std::min(offset, data_.size());
}

std::string NUVHTTPAsyncDataResponse::readDataOfLength(std::size_t length) {
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(length, data_.size() - offsetValue_);
    std::string bytes = data_.substr(offsetValue_, count);
    offsetValue_ += count;
    return bytes;
}

bool NUVHTTPAsyncDataResponse::isDone() const {
    std::lock_guard lock(mutex_);
    return dataComplete_ && offsetValue_ == data_.size();
}

bool NUVHTTPAsyncDataResponse::dataComplete() const {
    std::lock_guard lock(mutex_);
    return dataComplete_;
}

void NUVHTTPAsyncDataResponse::addDataAndFinish(const std::string& bytes, bool finish) {
    DataAvailable notify;
    {
        std::lock_guard lock(mutex_);
        if (dataComplete_) return;
        data_ += bytes;
        if (finish) dataComplete_ = true;
        notify = connection_;
    }
    if (notify) notify();
}

void NUVHTTPAsyncDataResponse::connectionDidClose() {
    std::lock_guard lock(mutex_);
    connection_ = nullptr;
}

}  // namespace nuv
