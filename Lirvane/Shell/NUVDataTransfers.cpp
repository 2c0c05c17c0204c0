/*
 * Passes transfer start, update and stop calls from any thread to a TransfersPresenter on the main
 * run loop. Each call captures its arguments by value into a closure, which onMainThread posts
 * without waiting. The presenter is chosen when the closure runs, and exceptions are logged there.
 */
#include "Lirvane/Shell/NUVDataTransfers.h"

#include <exception>

#include "logging/Log.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {

NUVDataTransfers& NUVDataTransfers::sharedInstance() {
    // Made with no presenter, so each change uses the registry's TransfersPresenter.
    static NUVDataTransfers* instance = new NUVDataTransfers;  // lives until the process ends
    return *instance;
}

NUVDataTransfers::NUVDataTransfers(std::shared_ptr<TransfersPresenter> presenter)
    : presenter_(std::move(presenter)) {}

void NUVDataTransfers::startTransfer(const std::string& fileId, const std::string& fileName) {
    onMainThread([fileId, fileName](TransfersPresenter& p) { p.startTransfer(fileId, fileName); });
}

void NUVDataTransfers::updateTransfer(const std::string& fileId, std::int64_t transferredBytes,
                                      std::int64_t totalBytes) {
    onMainThread([fileId, transferredBytes, totalBytes](TransfersPresenter& p) {
        p.updateTransfer(fileId, transferredBytes, totalBytes);
    });
}

void NUVDataTransfers::stopTransfer(const std::string& fileId) {
    onMainThread([fileId](TransfersPresenter& p) { p.stopTransfer(fileId); });
}

void NUVDataTransfers::onMainThread(std::function<void(TransfersPresenter&)> change) {
    if (!Platform::hasRunLoop()) return;
    // Looking up the presenter inside the task means a window registered after the call, but
    // before the task runs, still gets the change.
    Platform::runLoop().post([injected = presenter_, change = std::move(change)]() noexcept {
        try {
            auto presenter = injected ? injected : Platform::find<TransfersPresenter>();
            if (presenter) change(*presenter);
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[NUVDataTransfers] - updating the transfers window failed: {}", e.what());
        } catch (...) {
            NV_LOG_ERROR("[NUVDataTransfers] - updating the transfers window failed");
        }
    });
}

}  // namespace nuv
