/*
 * Forwards transfer events to one DataTransfersController, made lazily. Each change becomes a step
 * posted to the platform run loop, or run at once without one, and exceptions in a step are caught
 * and logged. Each step holds the controller by shared pointer, so it stays alive until the queued
 * steps have run.
 */
#include "Lirvane/Shell/DataTransfersManager.h"

#include <QApplication>

#include <exception>

#include "Lirvane/Shell/DataTransfersController.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {

DataTransfersManager::DataTransfersManager() = default;

// The controller may still be held by queued steps; it goes with the last of them.
DataTransfersManager::~DataTransfersManager() = default;

std::shared_ptr<DataTransfersController> DataTransfersManager::getWindowController() {
    if (!windowController_) {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            // A function-local static shared by all managers, so the warning appears once per
            // process. Null is not stored, so a later call made once a QApplication exists does
            // make the controller.
            static bool logged = false;
            if (!logged) NV_LOG_WARNING("[DataTransfersManager getWindowController] - no widgets: transfers are not shown");
            logged = true;
            return nullptr;
        }
        windowController_ = std::make_shared<DataTransfersController>();
    }
    return windowController_;
}

void DataTransfersManager::startTransferWithFileId(const std::string& fileId, const std::string& fileName) {
    auto controller = getWindowController();
    if (!controller) return;
    // Adding and showing are two steps queued in order, so the row exists before the window shows.
    onMainQueue([controller, fileId, fileName] { controller->AddTransferItem(fileId, fileName); });
    onMainQueue([controller, sender = static_cast<const void*>(this)] { controller->showWindow(sender); });
}

void DataTransfersManager::updateTransferWithFileId(const std::string& fileId, std::int64_t transferedBytes,
                                                    std::int64_t totalBytes) {
    auto controller = getWindowController();
    if (!controller) return;
    // The fraction is worked out by the controller when the step runs.
    onMainQueue([controller, fileId, transferedBytes, totalBytes] {
        controller->UpdateTransferProgress(fileId, transferedBytes, totalBytes);
    });
}

void DataTransfersManager::stopTransferWithFileId(const std::string& fileId) {
    auto controller = getWindowController();
    if (!controller) return;
    onMainQueue([controller, fileId] {
        controller->RemoveTransferItem(fileId);
        // Counted in the same step, after the removal. A start queued later adds its row and shows
        // the window again.
        if (controller->ActiveTransfersCount() == 0) controller->close();
    });
}

// The port methods go through the virtual variants, so their overrides also apply.
void DataTransfersManager::startTransfer(const std::string& fileId, const std::string& fileName) {
    startTransferWithFileId(fileId, fileName);
}

void DataTransfersManager::updateTransfer(const std::string& fileId, std::int64_t transferredBytes,
                                          std::int64_t totalBytes) {
    updateTransferWithFileId(fileId, transferredBytes, totalBytes);
}

void DataTransfersManager::stopTransfer(const std::string& fileId) { stopTransferWithFileId(fileId); }

void DataTransfersManager::onMainQueue(std::function<void()> step) {
    // Nothing thrown by a step leaves it; the step is moved into the wrapper.
    auto guarded = [step = std::move(step)]() noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            NV_LOG_ERROR("[DataTransfersManager] - changing the transfers window failed: {}", e.what());
        } catch (...) {
            NV_LOG_ERROR("[DataTransfersManager] - changing the transfers window failed");
        }
    };
    // Without a run loop the step runs in the caller, before this returns.
    if (Platform::hasRunLoop()) Platform::runLoop().post(std::move(guarded));
    else guarded();
}

}  // namespace nuv
