#pragma once

#include <functional>

namespace nuv {

// How a program of the suite learns that it should end: SIGTERM (what the
// installer and the other programs send), SIGINT, SIGHUP, or the loss of the
// session bus (the session ended, and nothing could reach the program).

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Call it first in
// main(), before any thread starts, so that every thread inherits the mask
// and no handler ever runs for them.
void blockTerminationSignals();

// Hands every blocked termination signal, and the loss of the session bus
// (checked every second on the Platform's run loop), to `terminate` with a
// short reason. The signals are taken by a thread of its own, which calls
// `terminate` there; the bus check calls it on the main thread. Call it once,
// after the run loop exists. `terminate` may be called more than once.
void watchTerminationRequests(std::function<void(const char* reason)> terminate);

}  // namespace nuv
