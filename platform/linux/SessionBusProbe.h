#pragma once

// One bounded look at the session bus before anything connects to it. The
// bus libraries (Qt's, GLib's) wait without a limit for a bus that takes the
// connection and never answers (a stopped or wedged bus daemon): a program
// that met one would hang before its first log line. The probe connects to
// the address the libraries would take, says the authentication and Hello
// the libraries would say, and gives up at a deadline; a bus that did not
// answer in time is then treated as no bus at all.
//
// No Qt, no logging facility: it runs before either is set up.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/SessionBus.h"

namespace nuv {

// How long the session bus has to answer the handshake.
inline constexpr std::chrono::milliseconds kSessionBusProbeBound{10'000};

// What the address the bus libraries are handed in place of one that did
// not answer: a transport no library knows, which fails at once.
inline constexpr const char* kNoSessionBusAddress = "disabled:";

struct SessionBusProbe {
    enum class Outcome {
        NoBus,         // no address, none the probe understands, or nothing there to connect to
        Answered,      // the bus answered the handshake (a refusal in words counts)
        DidNotAnswer,  // connected (or queued), and no answer before the deadline
    };
    Outcome outcome = Outcome::NoBus;
    std::string address;  // the address probed; empty when there is none
    std::string detail;   // what happened, for a log line
};

// The session bus's address as the bus libraries find it:
// DBUS_SESSION_BUS_ADDRESS, else "unix:path=$XDG_RUNTIME_DIR/bus" when that
// socket exists; empty when neither.
std::string sessionBusAddress();

// The handshake with the bus at `address` (entries separated by ";", tried in
// order as the libraries do: "unix:path=", "unix:abstract=",
// "unix:runtime=yes" and "tcp:host=,port="; escaped values are unescaped):
// a NUL byte, "AUTH EXTERNAL <hex of the user id>", "OK", "BEGIN", then the
// bus's Hello method call and its reply, all within `bound`. Never throws.
SessionBusProbe probeSessionBus(std::string_view address, std::chrono::milliseconds bound);

// The process's one probe, made at the first call (later calls answer the
// first result): with a bus that did not answer it writes one line on
// standard error and sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBusAddress,
// so that every bus library in the process goes on as without a session bus
// (the programs it starts are given the user's own address again). Call it
// on the main thread before anything connects to the bus
// (installLinuxPlatform() does).
const SessionBusProbe& settleSessionBus(std::chrono::milliseconds bound = kSessionBusProbeBound);

// What settleSessionBus() found, without probing: null before its first
// call. Its `address` is the user's own, which every program this process
// starts is given (ProcSpawn.h, the default applications' launch), so that
// a bus that answers later than this process's probe is theirs.
const SessionBusProbe* settledSessionBus();

// sessionBusDidNotAnswer() (SessionBus.h) answers what settleSessionBus()
// found.

}  // namespace nuv
