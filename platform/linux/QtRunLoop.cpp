#include "platform/linux/QtRunLoop.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace nuv {
namespace {

// The edge between our tasks and the Qt loop: nothing thrown gets past it.
void runGuarded(const RunLoop::Task& task) noexcept {
    if (!task) return;
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nuv: a main run loop task threw: %s\n", e.what());
    } catch (...) {
        std::fputs("nuv: a main run loop task threw an exception of unknown type\n", stderr);
    }
}

int toQtInterval(RunLoop::Duration d) {
    return static_cast<int>(std::clamp<RunLoop::Duration::rep>(d.count(), 0, INT_MAX));
}

}  // namespace

struct QtRunLoop::Impl {
    struct Timer {
        QTimer* qtimer = nullptr;  // made, used and deleted on the main thread
        std::shared_ptr<const Task> task;
        Duration first{};
        Duration repeat{};
        std::chrono::steady_clock::time_point added;
        bool rearmed = false;
    };

    const std::thread::id mainThread = std::this_thread::get_id();
    // Receives every queued invocation; it lives on the main thread and is the
    // parent of every QTimer, so destroying it drops whatever is still queued.
    QObject context;
    std::atomic<TimerId> nextId{1};
    std::mutex mutex;  // guards `timers`
    std::unordered_map<TimerId, Timer> timers;

    bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

    // Queues `task` behind everything already queued, from any thread.
    void queue(Task task) {
        QMetaObject::invokeMethod(
            &context, [t = std::move(task)] { runGuarded(t); }, Qt::QueuedConnection);
    }

    // Main thread: makes the QTimer of a timer that was not cancelled meanwhile.
    void startTimer(TimerId id) {
        std::lock_guard lock(mutex);
        auto it = timers.find(id);
        if (it == timers.end()) return;
        Timer& timer = it->second;
        // A timer added from another thread counts from the moment it was added.
        const auto waited = std::chrono::duration_cast<Duration>(
            std::chrono::steady_clock::now() - timer.added);
        auto* qtimer = new QTimer(&context);
        qtimer->setTimerType(Qt::PreciseTimer);
        qtimer->setSingleShot(timer.repeat <= Duration::zero());
        qtimer->setInterval(toQtInterval(timer.first - waited));
        QObject::connect(qtimer, &QTimer::timeout, &context, [this, id] { fire(id); });
        qtimer->start();
        timer.qtimer = qtimer;
    }

    // Main thread: one timeout of a timer.
    void fire(TimerId id) {
        std::shared_ptr<const Task> task;
        {
            std::lock_guard lock(mutex);
            auto it = timers.find(id);
            if (it == timers.end()) return;  // cancelled from another thread meanwhile
            Timer& timer = it->second;
            task = timer.task;
            if (timer.repeat <= Duration::zero()) {
                timer.qtimer->deleteLater();
                timers.erase(it);
            } else if (!timer.rearmed) {
                timer.rearmed = true;
                if (timer.repeat != timer.first) timer.qtimer->setInterval(toQtInterval(timer.repeat));
            }
        }
        // Outside the lock: the task may add or cancel timers, this one too.
        runGuarded(*task);
    }
};

QtRunLoop::QtRunLoop() : impl_(std::make_unique<Impl>()) {}

QtRunLoop::~QtRunLoop() = default;

void QtRunLoop::post(Task task) {
    if (task) impl_->queue(std::move(task));
}

void QtRunLoop::postAndWait(Task task) {
    if (!task) return;
    if (impl_->onMainThread()) {
        runGuarded(task);
        return;
    }
    // Qt releases the waiter also when the queued call is dropped unrun.
    QMetaObject::invokeMethod(
        &impl_->context, [&task] { runGuarded(task); }, Qt::BlockingQueuedConnection);
}

bool QtRunLoop::isMainThread() const {
    return impl_->onMainThread();
}

RunLoop::TimerId QtRunLoop::addTimer(Duration first, Duration repeat, Task task) {
    const TimerId id = impl_->nextId.fetch_add(1);
    {
        std::lock_guard lock(impl_->mutex);
        Impl::Timer timer;
        timer.task = std::make_shared<const Task>(std::move(task));
        timer.first = first;
        timer.repeat = repeat;
        timer.added = std::chrono::steady_clock::now();
        impl_->timers.emplace(id, std::move(timer));
    }
    if (impl_->onMainThread()) {
        impl_->startTimer(id);
    } else {
        Impl* impl = impl_.get();
        impl_->queue([impl, id] { impl->startTimer(id); });
    }
    return id;
}

void QtRunLoop::cancelTimer(TimerId id) {
    QTimer* qtimer = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->timers.find(id);
        if (it == impl_->timers.end()) return;
        qtimer = it->second.qtimer;
        impl_->timers.erase(it);
    }
    // Not made yet: its creation, still queued, finds no entry and makes none.
    if (!qtimer) return;
    if (impl_->onMainThread()) qtimer->stop();
    // From another thread the timer may still time out before the deletion is
    // handled; fire() then finds no entry and runs nothing.
    qtimer->deleteLater();
}

}  // namespace nuv
