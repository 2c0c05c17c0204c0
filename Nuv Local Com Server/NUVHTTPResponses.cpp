#include "Nuv Local Com Server/NUVHTTPResponses.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace nuv {
namespace {

// A body at least this large, once handed over, has its memory given back
// to the system: the allocator keeps freed blocks of a large reply otherwise.
constexpr std::size_t kLargeBody = 1024 * 1024;

// Gives freed memory back on a thread of its own (trimming a large heap takes
// a while); one run at a time, a request meanwhile runs once more after it.
void releaseFreedMemory() {
    static std::atomic<int> requests{0};
    if (requests.fetch_add(1) != 0) return;
    try {
        std::thread([] {
            do {
                requests.store(1);
                ::malloc_trim(0);
            } while (requests.fetch_sub(1) != 1);
        }).detach();
    } catch (...) {
        requests.store(0);
    }
}

}  // namespace

HTTPHeaders NUVHTTPCORSDataResponse::httpHeaders() const {
    HTTPHeaders headers;
    forEachHTTPHeader([&](std::string_view name, std::string_view value) { headers.emplace_back(name, value); });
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
    return released_ + data_.size();
}

std::size_t NUVHTTPAsyncDataResponse::offset() const {
    std::lock_guard lock(mutex_);
    return released_ + offsetValue_;
}

void NUVHTTPAsyncDataResponse::setOffset(std::size_t offset) {
    std::lock_guard lock(mutex_);
    offsetValue_ = std::min(offset < released_ ? 0 : offset - released_, data_.size());
}

std::string NUVHTTPAsyncDataResponse::readDataOfLength(std::size_t length) {
    bool released = false;
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        const std::size_t count = std::min(length, data_.size() - offsetValue_);
        bytes = data_.substr(offsetValue_, count);
        offsetValue_ += count;
        // Every byte of a complete body handed over: the buffer goes now, not
        // when the last holder of this answer lets it go.
        if (dataComplete_ && offsetValue_ == data_.size() && !data_.empty()) {
            released = data_.size() >= kLargeBody;
            released_ += data_.size();
            std::string().swap(data_);
            offsetValue_ = 0;
        }
    }
    if (released) releaseFreedMemory();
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
