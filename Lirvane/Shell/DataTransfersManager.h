#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Lirvane/Shell/TransfersPresenter.h"

namespace nuv {

class DataTransfersController;

// Nuv Edit's transfers window behind the TransfersPresenter port: decides when
// rows are added, changed and removed and when the window shows and closes.
// Main thread only. Each change is queued on the main run loop (run at once
// when none is installed), so changes apply in the order of the calls, and a
// start's row is in the list before its window shows.
//
// The window controller is made by the first call that needs it and kept for
// the life of the manager. Without a QApplication (a program with no widgets)
// there is no window and every change is dropped.
class DataTransfersManager : public TransfersPresenter {
public:
    DataTransfersManager();
    ~DataTransfersManager() override;

    DataTransfersManager(const DataTransfersManager&) = delete;
    DataTransfersManager& operator=(const DataTransfersManager&) = delete;

    // Adds the row, then shows the window, also when it is on screen already
    // (which puts it back at its default place).
    virtual void startTransferWithFileId(const std::string& fileId, const std::string& fileName);
    virtual void updateTransferWithFileId(const std::string& fileId, std::int64_t transferedBytes,
                                          std::int64_t totalBytes);
    // Removes the row, then closes the window when no row is left.
    virtual void stopTransferWithFileId(const std::string& fileId);
    // The controller, made (with its window hidden) when there is none; null
    // without a QApplication.
    virtual std::shared_ptr<DataTransfersController> getWindowController();

    void startTransfer(const std::string& fileId, const std::string& fileName) override;
    void updateTransfer(const std::string& fileId, std::int64_t transferredBytes,
                        std::int64_t totalBytes) override;
    void stopTransfer(const std::string& fileId) override;

private:
    void onMainQueue(std::function<void()> step);

    std::shared_ptr<DataTransfersController> windowController_;
};

}  // namespace nuv
