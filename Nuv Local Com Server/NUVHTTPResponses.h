#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// A status or preflight answer: status 200, the whole body given when made,
// and the CORS headers.
class NUVHTTPCORSDataResponse {
public:
    NUVHTTPCORSDataResponse(std::string data, std::string allowedOrigin, std::string allowedMethod,
                            bool allowPrivateNetworkAccess)
        : data_(std::move(data)),
          accessControlAllowOrigin_(std::move(allowedOrigin)),
          accessControlAllowMethod_(std::move(allowedMethod)),
          accessControlAllowPrivateNetwork_(allowPrivateNetworkAccess) {}

    int status() const { return 200; }
    const std::string& data() const { return data_; }
    HTTPHeaders httpHeaders() const;
    // Calls `header(name, value)` for each header of httpHeaders(), in order,
    // without making the list.
    template <class Header>
    void forEachHTTPHeader(Header&& header) const {
        header("Content-Type", "text/json");
        header("Access-Control-Allow-Origin", accessControlAllowOrigin_);
        header("Access-Control-Allow-Method", accessControlAllowMethod_);
        if (accessControlAllowCredentials_) header("Access-Control-Allow-Credentials", "true");
        if (accessControlAllowPrivateNetwork_) header("Access-Control-Allow-Private-Network", "true");
    }

    bool accessControlAllowCredentials() const { return accessControlAllowCredentials_; }
    const std::string& accessControlAllowOrigin() const { return accessControlAllowOrigin_; }
    const std::string& accessControlAllowMethod() const { return accessControlAllowMethod_; }
    bool accessControlAllowPrivateNetwork() const { return accessControlAllowPrivateNetwork_; }

private:
    std::string data_;
    bool accessControlAllowCredentials_ = false;
    std::string accessControlAllowOrigin_;
    std::string accessControlAllowMethod_;
    bool accessControlAllowPrivateNetwork_;
};

// An answer whose status line and headers go out at once and whose body
// follows in chunks when the desktop application replies or the time-out
// passes. Appends come from the main thread, reads from the connection
// thread: one lock guards the buffer, the offset and the completion.
class NUVHTTPAsyncDataResponse {
public:
    // Called, without the lock held, whenever data was appended or the body
    // completed; the connection hands it to its own thread.
    using DataAvailable = std::function<void()>;

    explicit NUVHTTPAsyncDataResponse(DataAvailable connection) : connection_(std::move(connection)) {}
    virtual ~NUVHTTPAsyncDataResponse() = default;

    bool isAsynchronous() const { return true; }
    bool isChunked() const { return true; }
    std::size_t contentLength() const;
    std::size_t offset() const;
    void setOffset(std::size_t offset);

    // The next bytes from the offset, at most `length`; empty when every byte
    // has been handed over. Advances the offset.
    std::string readDataOfLength(std::size_t length);
    // Complete, and every byte handed over.
    bool isDone() const;
    bool delayResponseHeaders() const { return false; }

    // Appends and completes in one step, so the layer never sees the data
    // without the end of the body. Nothing after completion.
    void addData(const std::string& bytes) { addDataAndFinish(bytes, false); }
    void dataInputFinished() { addDataAndFinish({}, true); }
    void addDataAndFinish(const std::string& bytes, bool finish);

    // The connection closed: later appends only fill the buffer.
    void connectionDidClose();

    bool dataComplete() const;

    virtual HTTPHeaders httpHeaders() const { return {}; }

private:
    mutable std::mutex mutex_;
    DataAvailable connection_;
    std::string data_;
    std::size_t offsetValue_ = 0;
    std::size_t released_ = 0;  // bytes handed over whose buffer is gone
    bool dataComplete_ = false;
};

// A relayed request's answer: the asynchronous answer with the CORS headers
// (never the private-network one).
class NUVHTTPCORSAsyncDataResponse : public NUVHTTPAsyncDataResponse {
public:
    NUVHTTPCORSAsyncDataResponse(DataAvailable connection, std::string allowedOrigin, std::string allowedMethod)
        : NUVHTTPAsyncDataResponse(std::move(connection)),
          accessControlAllowOrigin_(std::move(allowedOrigin)),
          accessControlAllowMethod_(std::move(allowedMethod)) {}

    HTTPHeaders httpHeaders() const override;

    bool accessControlAllowCredentials() const { return accessControlAllowCredentials_; }
    const std::string& accessControlAllowOrigin() const { return accessControlAllowOrigin_; }
    const std::string& accessControlAllowMethod() const { return accessControlAllowMethod_; }

private:
    bool accessControlAllowCredentials_ = false;
    std::string accessControlAllowOrigin_;
    std::string accessControlAllowMethod_;
};

}  // namespace nuv
