#pragma once

// A program that met a silent session bus at its start (settleSessionBus())
// goes on without one: its bus libraries were handed the probe's stand-in,
// and keep it for the program's whole life. A long-running program of the
// suite therefore looks at the user's own address again, now and then, off
// its main thread and within the probe's bound; once the bus answers, it
// quits at a quiet point (nothing under way that the quit would cut) and,
// last of all, starts itself again through nuv-open, on the bus.
//
// A program does both steps: it makes the watch after installLinuxPlatform()
// and calls restartIfDue() at the very end, after its termination step, so
// that the new instance never meets the old one's port or files.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/SessionBusProbe.h"

namespace nuv {

struct Error;

class SessionBusReturn {
public:
    struct Timing {
        std::chrono::milliseconds interval{30'000};       // from the end of one look to the next
        std::chrono::milliseconds bound = kSessionBusProbeBound;  // each look
    };
    // On the main thread: true when nothing is under way that a quit would cut.
    using IsQuiet = std::function<bool()>;
    // On the main thread, once: ends the program through its termination
    // step; `reason` says why, for its log.
    using Quit = std::function<void(const std::string& reason)>;

    // Watches the user's address (settledSessionBus()->address) when the
    // program's probe found the bus silent; nothing otherwise.
    static std::unique_ptr<SessionBusReturn> watchIfSilent(IsQuiet isQuiet, Quit quit, Timing timing);
    static std::unique_ptr<SessionBusReturn> watchIfSilent(IsQuiet isQuiet, Quit quit) {
        return watchIfSilent(std::move(isQuiet), std::move(quit), Timing{});
    }

    // Looks at `address` every `timing.interval` on a thread of its own;
    // the main thread's run loop (Platform::runLoop()) asks `isQuiet` once
    // the bus has answered, and calls `quit` when it is.
    SessionBusReturn(std::string address, IsQuiet isQuiet, Quit quit, Timing timing);
    // Stops looking. A look under way ends within its bound on its own thread.
    ~SessionBusReturn();
    SessionBusReturn(const SessionBusReturn&) = delete;
    SessionBusReturn& operator=(const SessionBusReturn&) = delete;

    // Whether the bus has answered one of the looks.
    bool answered() const;

    // Any thread, at the very end of the program: when a watch asked the
    // program to quit, starts nuv-open (beside the main bundle) on the main
    // bundle, detached, with the user's own address; at most once. False,
    // with `error` filled when it could not be started; false without one
    // when no restart was due.
    static bool restartIfDue(Error* error = nullptr);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace nuv
