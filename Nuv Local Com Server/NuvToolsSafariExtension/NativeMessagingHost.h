#pragma once

#include <cstddef>

namespace nuv {

class SafariExtensionHandler;

struct NativeMessagingHostOptions {
    std::size_t workers = 8;      // page messages handled at once
    std::size_t queueLimit = 64;  // page messages waiting before reading pauses
};

// Serves one browser port: reads frames from `inFd` until its end, hands
// each page message to `handler` on a worker, and writes exactly one answer
// frame to `outFd` for each frame with an id. Returns the exit status: 0
// when the input ended at a frame boundary, 1 when the stream broke (a
// length above the limit, input ending inside a frame, a read error). Either
// way the answers under way are written first.
int runNativeMessagingHost(int inFd, int outFd, SafariExtensionHandler& handler,
                           const NativeMessagingHostOptions& options = {});

}  // namespace nuv
