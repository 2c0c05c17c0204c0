#pragma once

#include <cstdint>
#include <string>

namespace nuv {

// The port of the transfers window: one row per file id. Called on the main
// thread only. The window shows while it has rows and closes when none is left.
class TransfersPresenter {
public:
    virtual ~TransfersPresenter() = default;

    virtual void startTransfer(const std::string& fileId, const std::string& fileName) = 0;
    // Total 0: unknown. A file id without a row changes nothing.
    virtual void updateTransfer(const std::string& fileId, std::int64_t transferredBytes,
                                std::int64_t totalBytes) = 0;
    virtual void stopTransfer(const std::string& fileId) = 0;
};

}  // namespace nuv
