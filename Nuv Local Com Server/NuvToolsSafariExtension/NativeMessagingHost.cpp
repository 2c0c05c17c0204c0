/*
 * Runs the native-messaging host loop: raw reads from the input descriptor feed a
 * NativeFrameReader, and each whole frame is decoded and dispatched. Page messages (command
 * "message") go to a WorkerPool, where a FramePage carries the frame's id and location to the
 * handler and makes sure one answer frame goes out. Other commands are answered at once on the
 * reading thread. Every answer goes through one FrameWriter shared by the reader and the workers,
 * and its mutex keeps frames from interleaving.
 */
#include "Nuv Local Com Server/NuvToolsSafariExtension/NativeMessagingHost.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "Nuv Local Com Server/NuvToolsSafariExtension/NativeMessaging.h"
#include "Nuv Local Com Server/NuvToolsSafariExtension/SafariExtensionHandler.h"
#include "Nuv Local Com Server/NuvToolsSafariExtension/WorkerPool.h"
#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

// Writes whole frames, one at a time.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) {}

    // The frame is built outside the lock; only the write is serialised, so concurrent workers
    // never mix the bytes of two frames.
    void write(std::string_view payload) {
        const std::string frame = encodeNativeFrame(payload);
        std::lock_guard lock(mutex_);
        // After the first failed write, later frames are dropped silently, so the error is logged
        // once.
        if (failed_) return;
        if (const int code = writeAll(fd_, frame); code != 0) {
            // The browser closed the port; nothing further can reach it.
            failed_ = true;
            NV_LOG_ERROR("Could not write to the browser: {}", std::strerror(code));
        }
    }

private:
    std::mutex mutex_;
    int fd_;
    bool failed_ = false;
};

// The page behind one frame: it answers through the frame's id, once.
class FramePage final : public SafariExtensionPage {
public:
    FramePage(nlohmann::json id, std::optional<std::string> location, FrameWriter& writer)
        : id_(std::move(id)), location_(std::move(location)), writer_(writer) {}

    std::optional<std::string> location() const override { return location_; }

    bool dispatchMessageToScript(const std::string& name, const std::string& detail) override {
        // A second dispatch for the same frame is refused, so each id is answered at most once.
        if (answered_) return false;
        const std::string payload = nativeReplyPayload(id_, name, detail);
        // An oversized reply is refused without marking the frame answered, so a later, smaller
        // dispatch or finish can still answer it.
        if (payload.size() > kNativeMessageMaximumLength) return false;
        writer_.write(payload);
        answered_ = true;
        return true;
    }

    // The page gets nothing: the frame's id alone closes the request.
    void finish() {
        // Sends the id-only payload when the handler never answered, for example after an early
        // return or an exception.
        if (!answered_) writer_.write(nativeEmptyPayload(id_));
        answered_ = true;
    }

private:
    nlohmann::json id_;
    std::optional<std::string> location_;
    FrameWriter& writer_;
    bool answered_ = false;
};

void handleFrame(const std::string& payload, SafariExtensionHandler& handler, FrameWriter& writer, WorkerPool& pool) {
    std::optional<NativeInboundMessage> message = decodeNativeMessage(payload);
    if (!message) {
        NV_LOG_ERROR("Skipping a message that is not a JSON object with an integer id ({} bytes)", payload.size());
        return;
    }
    if (message->command == "message") {
        // The message is moved into a shared_ptr so the task lambda can carry it to a worker. The
        // handler and writer are captured by reference, so they must outlive the pool's tasks; the
        // drain in runNativeMessagingHost waits for those tasks before the locals go away.
        auto shared = std::make_shared<NativeInboundMessage>(std::move(*message));
        pool.submit([shared, &handler, &writer] {
            FramePage page(shared->id, shared->location, writer);
            try {
                handler.messageReceivedWithName(shared->name.value_or(""), page, shared->userInfo);
            } catch (const std::exception& e) {
                NV_LOG_ERROR("Could not handle a page message: {}", e.what());
            }
            // This runs after the try/catch, so a handler that throws still leaves its frame
            // answered.
            page.finish();
        });
        return;
    }
    if (message->command == "toolbarItemClicked") {
        handler.toolbarItemClickedInWindow();
    } else {
        NV_LOG_ERROR("Unknown command from the browser: {}", message->command);
    }
    // Toolbar clicks and unknown commands both get the id-only answer, so every decodable frame is
    // answered.
    writer.write(nativeEmptyPayload(message->id));
}

}  // namespace

int runNativeMessagingHost(int inFd, int outFd, SafariExtensionHandler& handler,
                           const NativeMessagingHostOptions& options) {
    FrameWriter writer(outFd);
    WorkerPool pool(options.workers, options.queueLimit);
    NativeFrameReader reader;
    std::vector<std::string> frames;
    std::string buffer(64 * 1024, '\0');
    int status = 0;
    for (;;) {
        const ssize_t count = ::read(inFd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than treated as an error.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            NV_LOG_ERROR("Broken message stream: cannot read from the browser: {}", std::strerror(errno));
            status = 1;
            break;
        }
        // At end of input, the stream ended cleanly only if the reader sits at a frame boundary.
        if (count == 0) {
            if (reader.state() == NativeFrameReader::State::InFrame) {
                NV_LOG_ERROR("Broken message stream: the input ended inside a frame");
                status = 1;
            }
            break;
        }
        frames.clear();
        const auto state = reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)), frames);
        // Frames completed before a broken length in the same read are still handled.
        for (const std::string& frame : frames) handleFrame(frame, handler, writer, pool);
        if (state == NativeFrameReader::State::Broken) {
            NV_LOG_ERROR("Broken message stream: a frame of {} bytes passes the limit of {}", reader.brokenLength(),
                         kNativeMessageMaximumLength);
            status = 1;
            break;
        }
    }
    // Waits for queued and running page messages, so their answers are written before the status
    // is returned.
    pool.drain();
    return status;
}

}  // namespace nuv
