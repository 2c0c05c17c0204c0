/*
 * Connects the session bus to a document runner. receive accepts requests only from the local
 * communication server, queues them in waiting_ under mutex_ and wakes the worker. work takes them
 * in arrival order, runs each without the lock, and posts the cleaned answer to the sender under
 * the request's reply name. stop ends observing, drops the queue and waits, within a limit, for
 * the worker to leave its loop.
 */
#include "nuv-device-trust/Host/DeviceTrustHost.h"

#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/CrashReporter.h"

namespace nuv {

namespace {

// Text as the bus carries it: every invalid UTF-8 byte becomes U+FFFD.
std::string validText(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = at + bytes.size();
    while (at < end) {
        const unsigned char c = *at;
        // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a stray
        // continuation byte or F8 to FF gives 0, invalid.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is invalid.
        bool valid = length > 0 && static_cast<std::size_t>(end - at) >= length;
        for (std::size_t i = 1; valid && i < length; ++i) valid = (at[i] & 0xC0) == 0x80;
        // Leads C0 and C1 could only encode values below 0x80, an overlong form.
        if (valid && length == 2) valid = c >= 0xC2;
        if (valid && length == 3) {
            const unsigned cp = ((c & 0x0Fu) << 12) | ((at[1] & 0x3Fu) << 6) | (at[2] & 0x3Fu);
            // Rejects overlong forms and surrogates: ED A0 80 decodes to D800 and is refused.
            valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (valid && length == 4) {
            const unsigned cp = ((c & 0x07u) << 18) | ((at[1] & 0x3Fu) << 12) | ((at[2] & 0x3Fu) << 6) | (at[3] & 0x3Fu);
            // F4 90 80 80 decodes to 0x110000, beyond Unicode, and is refused.
            valid = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (valid) {
            text.append(reinterpret_cast<const char*>(at), length);
            at += length;
        } else {
            // Only one byte is replaced before scanning again: a lone E2 82 at the end becomes two
            // U+FFFD.
            text += "\xEF\xBF\xBD";
            ++at;
        }
    }
    return text;
}

}  // namespace

DeviceTrustHost::DeviceTrustHost(DistributedNotificationCenter& center, DocumentRunner runner)
    : center_(center), runner_(std::move(runner)) {}

DeviceTrustHost::~DeviceTrustHost() { stop(); }

void DeviceTrustHost::start() {
    worker_ = std::thread([this] { work(); });
    observer_ = center_.addObserver(kRequestName, std::nullopt,
                                    [this](const DistributedNotification& notification) { receive(notification); });
    observing_ = true;
}

bool DeviceTrustHost::stop(std::chrono::milliseconds limit) {
    if (observing_) {
        center_.removeObserver(observer_);
        observing_ = false;
    }
    std::unique_lock lock(mutex_);
    // Without start, or after an earlier stop, there is no worker to wait for.
    if (!worker_.joinable()) return true;
    stopping_ = true;
    // Waiting requests are dropped unanswered; the running document is not interrupted, as
    // stopping_ is read only between documents.
    waiting_.clear();
    changed_.notify_all();
    // The worker sets workerEnded_ under mutex_ after its loop, which this predicate reads.
    if (!changed_.wait_for(lock, limit, [this] { return workerEnded_; })) {
        // A tool the document runs holds the worker: it is left to the process's end.
        worker_.detach();
        return false;
    }
    lock.unlock();
    worker_.join();
    return true;
}

void DeviceTrustHost::receive(const DistributedNotification& notification) {
    // Any program of the session can post this name: only the local
    // communication server is heard.
    if (!notification.senderOwns(kNuvLocalComServerBundleIdentifier)) {
        NV_LOG_WARNING("Ignoring a posture-check request from {}, which does not own {}", notification.sender,
                       kNuvLocalComServerBundleIdentifier);
        return;
    }
    const plist::Value* callback = plist::find(notification.userInfo, "callbackName");
    const std::string* callbackName = callback ? callback->string() : nullptr;
    // Without a non-empty reply name there is nowhere to send the answer.
    if (!callbackName || callbackName->empty()) {
        NV_LOG_ERROR("Ignoring a posture-check request without a reply name");
        return;
    }
    Request request{notification.sender, *callbackName, {}};
    // A data or string message becomes the document; any other or missing message leaves it empty,
    // and the request is still queued.
    if (const plist::Value* message = plist::find(notification.userInfo, "message")) {
        if (const plist::Data* data = message->data())
            request.document.assign(reinterpret_cast<const char*>(data->data()), data->size());
        else if (const std::string* text = message->string())
            request.document = *text;
    }
    std::lock_guard lock(mutex_);
    // Once stop has begun, new requests are dropped.
    if (stopping_) return;
    // With 256 waiting, the 257th request is refused and never answered.
    if (waiting_.size() >= kMaximumWaiting) {
        NV_LOG_ERROR("Refusing a posture-check request: {} documents are waiting", waiting_.size());
        return;
    }
    waiting_.push_back(std::move(request));
    changed_.notify_all();
}

void DeviceTrustHost::work() {
    prepareThreadForCrashReports();
    std::unique_lock lock(mutex_);
    while (true) {
        // The predicate covers spurious wakeups; stopping_ ends the loop even with documents
        // waiting.
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) break;
        Request request = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        // Released while the document runs, so receive can queue and stop can set stopping_
        // meanwhile.
        lock.unlock();

        std::string answer;
        try {
            // An exception from the runner becomes the fixed error answer, so the requester is
            // still answered.
            answer = runner_(request.document);
        } catch (...) {
            answer = R"({"error":"The document could not be run."})";
        }
        NV_LOG_DEBUG("Answering {} under {}", request.requester, request.callbackName);
        Error error;
        // The answer goes to the requester alone, its text cleaned first, as the bus carries only
        // valid UTF-8.
        if (!center_.postNotificationTo(request.requester, request.callbackName, "",
                                        {{"message", validText(answer)}}, &error))
            NV_LOG_ERROR("Could not answer {} under {}: {}", request.requester, request.callbackName,
                         error.description());

        lock.lock();
        busy_ = false;
    }
    workerEnded_ = true;
    changed_.notify_all();
}

}  // namespace nuv
