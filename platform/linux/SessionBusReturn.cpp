#include "platform/linux/SessionBusReturn.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Bundle.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/ProcSpawn.h"

namespace nuv {
namespace {

// How often the main thread looks whether the bus has answered and the
// program is quiet, at most.
constexpr std::chrono::milliseconds kQuietCheck{1000};

std::atomic<bool> gRestartDue{false};

}  // namespace

struct SessionBusReturn::State {
    IsQuiet isQuiet;
    Quit quit;
    std::atomic<bool> answered{false};
    bool quitAsked = false;  // main thread
    RunLoop::TimerId timer = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;  // guarded by mutex
};

std::unique_ptr<SessionBusReturn> SessionBusReturn::watchIfSilent(IsQuiet isQuiet, Quit quit, Timing timing) {
    const SessionBusProbe* settled = settledSessionBus();
    if (!settled || settled->outcome != SessionBusProbe::Outcome::DidNotAnswer || settled->address.empty())
        return nullptr;
    return std::make_unique<SessionBusReturn>(settled->address, std::move(isQuiet), std::move(quit), timing);
}

SessionBusReturn::SessionBusReturn(std::string address, IsQuiet isQuiet, Quit quit, Timing timing)
    : state_(std::make_shared<State>()) {
    state_->isQuiet = std::move(isQuiet);
    state_->quit = std::move(quit);
    // The looks: each waits its interval (on the monotonic clock, which a
    // clock set back does not move), then probes within the bound. The
    // thread keeps only the shared state, so it may outlive the watch.
    std::thread([state = state_, address = std::move(address), timing] {
        prepareThreadForCrashReports();
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->wake.wait_for(lock, timing.interval, [&] { return state->stopped; })) return;
            lock.unlock();
            const bool answered = probeSessionBus(address, timing.bound).outcome == SessionBusProbe::Outcome::Answered;
            lock.lock();
            if (answered) {
                state->answered = true;
                return;
            }
        }
    }).detach();
    // The quit, on the main thread, once the bus has answered and the
    // program is quiet; until then it is asked again at the next check.
    const auto check = std::min(timing.interval, kQuietCheck);
    state_->timer = Platform::runLoop().addRepeatingTimer(check, check, [state = state_] {
        if (state->quitAsked || !state->answered || !state->isQuiet()) return;
        state->quitAsked = true;
        Platform::runLoop().cancelTimer(state->timer);
        gRestartDue = true;
        state->quit("the session bus answers now; the program starts again through nuv-open to use it");
    });
}

SessionBusReturn::~SessionBusReturn() {
    Platform::runLoop().cancelTimer(state_->timer);
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->wake.notify_all();
}

bool SessionBusReturn::answered() const { return state_->answered; }

bool SessionBusReturn::restartIfDue(Error* error) {
    if (!gRestartDue.exchange(false)) return false;
    const Bundle& bundle = Platform::mainBundle();
    if (bundle.bundlePath().empty())
        return Error::report(error, Error("SessionBusReturn", 1, "the program lies in no bundle"));
    // nuv-open and every program it starts get the user's own address
    // (ProcSpawn.h); it starts nothing when the program runs already.
    return spawnDetached(bundle.bundlePath().parent_path() / "nuv-open", {bundle.bundlePath().string()}, error) > 0;
}

}  // namespace nuv
