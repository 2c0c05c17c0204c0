#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Lirvane/Shell/TransfersPresenter.h"

namespace nuv {

// The process's transfers bridge, reached from any thread: each call hands
// its change of the transfers window to the main thread without waiting. The
// window is the TransfersPresenter given at construction, or else the one in
// the Platform registry when the change runs; with none (or no main run loop)
// the change is dropped.
class NUVDataTransfers {
public:
    static NUVDataTransfers& sharedInstance();

    explicit NUVDataTransfers(std::shared_ptr<TransfersPresenter> presenter = nullptr);
    NUVDataTransfers(const NUVDataTransfers&) = delete;
    NUVDataTransfers& operator=(const NUVDataTransfers&) = delete;

    void startTransfer(const std::string& fileId, const std::string& fileName);
    void updateTransfer(const std::string& fileId, std::int64_t transferredBytes,
                        std::int64_t totalBytes);
    void stopTransfer(const std::string& fileId);

private:
    void onMainThread(std::function<void(TransfersPresenter&)> change);

    std::shared_ptr<TransfersPresenter> presenter_;
};

}  // namespace nuv
