#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"

#include <mutex>
#include <utility>

namespace nuv {
namespace {

std::mutex& loggerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<NUVDTHostLogger>& loggerSlot() {
    static std::shared_ptr<NUVDTHostLogger> logger;
    return logger;
}

}  // namespace

NUVDTHostLogger::~NUVDTHostLogger() = default;

void NUVDTLogger::setLogger(std::shared_ptr<NUVDTHostLogger> logger) {
    std::shared_ptr<NUVDTHostLogger> previous;
    {
        std::lock_guard lock(loggerMutex());
        previous = std::exchange(loggerSlot(), std::move(logger));
    }
    // The previous logger, when this was its last reference, goes outside the lock.
}

std::shared_ptr<NUVDTHostLogger> NUVDTLogger::logger() {
    std::lock_guard lock(loggerMutex());
    return loggerSlot();
}

bool NUVDTLogger::hasLogger() noexcept {
    std::lock_guard lock(loggerMutex());
    return loggerSlot() != nullptr;
}

void NUVDTLogger::logMessageWithLevel(std::int64_t level, const char* file, const char* function,
                                      std::int32_t line, const std::string& message) noexcept {
    std::shared_ptr<NUVDTHostLogger> logger;
    {
        std::lock_guard lock(loggerMutex());
        logger = loggerSlot();
    }
    if (!logger) return;
    try {
        logger->logMessage(message, level, file ? file : "", function ? function : "", line);
    } catch (...) {
        // A host logger that throws loses the line; nothing leaves the library.
    }
}

}  // namespace nuv
