#pragma once

#include <memory>

#include "platform/RunLoop.h"

namespace nuv {

// The main run loop on the Qt event loop. Make it on the main thread once the
// QCoreApplication (or QApplication) exists: it is bound to the thread that
// makes it, and that thread must run the Qt event loop. Destroy it on that
// thread too; work still queued then is dropped.
//
// post, postAndWait, addTimer and cancelTimer are callable from any thread.
// Tasks never let an exception reach the Qt loop: one that throws is stopped
// at the edge and reported with one line on stderr.
class QtRunLoop final : public RunLoop {
public:
    QtRunLoop();
    ~QtRunLoop() override;

    QtRunLoop(const QtRunLoop&) = delete;
    QtRunLoop& operator=(const QtRunLoop&) = delete;

    void post(Task task) override;
    // From another thread this blocks until the main thread has run `task`;
    // the main thread must be running its event loop by then.
    void postAndWait(Task task) override;
    bool isMainThread() const override;
    TimerId addTimer(Duration first, Duration repeat, Task task) override;
    void cancelTimer(TimerId id) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
