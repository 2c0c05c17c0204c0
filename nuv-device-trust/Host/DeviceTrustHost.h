#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/DistributedNotificationCenter.h"

namespace nuv {

// The device-trust host's side of the session bus: it takes "PostureCheck"
// requests from the local communication server alone, runs their documents
// one at a time in arrival order on one worker thread, and answers each to
// the requester's unique name under the request's reply name.
class DeviceTrustHost {
public:
    // A document in, the answer text out; called on the worker thread only.
    using DocumentRunner = std::function<std::string(const std::string& document)>;

    static constexpr const char* kRequestName = "PostureCheckLocalServerMessage";
    // Documents waiting beyond this many are refused (logged, not answered).
    static constexpr std::size_t kMaximumWaiting = 256;

    DeviceTrustHost(DistributedNotificationCenter& center, DocumentRunner runner);
    ~DeviceTrustHost();  // stop()
    DeviceTrustHost(const DeviceTrustHost&) = delete;
    DeviceTrustHost& operator=(const DeviceTrustHost&) = delete;

    // Starts the worker and observes the requests.
    void start();
    // Stops observing, drops what waits, and waits for the document being run
    // to end; false when it did not end within `limit` (the worker is then
    // left to the process's end).
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(2));

    // What the observer does with one notification (public for tests).
    void receive(const DistributedNotification& notification);

private:
    struct Request {
        std::string requester;
        std::string callbackName;
        std::string document;
    };
    void work();

    DistributedNotificationCenter& center_;
    DocumentRunner runner_;
    DistributedNotificationCenter::ObserverId observer_ = 0;
    bool observing_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request> waiting_;
    bool stopping_ = false;
    bool busy_ = false;
    bool workerEnded_ = false;
    std::thread worker_;
};

}  // namespace nuv
