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

#include <netdb.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SessionBus.h"

namespace nuv {

// How long the session bus has to answer the handshake.
inline constexpr std::chrono::milliseconds kSessionBusProbeBound{10'000};

struct SessionBusProbe {
    enum class Outcome {
        NoBus,         // no address, none the probe speaks, or nothing there to connect to
        Answered,      // the bus answered the handshake (a refusal in words counts)
        DidNotAnswer,  // connected (or queued, or its name looked up), and no answer before the deadline
    };
    Outcome outcome = Outcome::NoBus;
    std::string address;  // the address probed; empty when there is none
    std::string entry;    // the entry of it that answered; empty when none did
    std::string leftOut;  // its entries in forms the probe does not speak, separated by ";"
    std::string detail;   // what happened, for a log line
};

// The session bus's address as the bus libraries find it:
// DBUS_SESSION_BUS_ADDRESS, else "unix:path=$XDG_RUNTIME_DIR/bus" when that
// socket exists; empty when neither.
std::string sessionBusAddress();

// The name look-up of a "tcp:" or "nonce-tcp:" entry, with the contract of
// getaddrinfo() (what it finds is freed with freeaddrinfo()). It may take as
// long as it likes: the probe runs it on a thread of its own and waits for it
// only for the time left.
using NameLookup = std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** found)>;

// The user id of the peer of a connected unix socket: the one the kernel
// holds for it (SO_PEERCRED); nullopt when it cannot be told.
using PeerUser = std::function<std::optional<uid_t>(int socket)>;
std::optional<uid_t> socketPeerUser(int socket);

// The handshake with the bus at `address`, all within `bound`: its entries
// (separated by ";") are tried in order, each with an equal share of the time
// left, until one answers. The probe speaks "unix:path=", "unix:abstract=",
// "unix:runtime=yes", "tcp:host=,port=" and "nonce-tcp:host=,port=,noncefile="
// (escaped values are unescaped; the nonce file's 16 bytes go first, read only
// from a regular file); other forms ("unixexec:", "autolaunch:") are left
// out. A unix socket is the user's bus only when its peer is the user
// (`peerUser`, by the effective user id) or root; another user's counts as
// an entry that refused, said with that user's id, and is told nothing.
// Then a NUL byte, "AUTH EXTERNAL <hex of the user id>", "OK", "BEGIN", and
// the bus's Hello method call and the header of its reply. Every read and
// look-up counts against the deadline, and an answer line longer than a bus
// would send counts as no answer. Never throws.
SessionBusProbe probeSessionBus(std::string_view address, std::chrono::milliseconds bound,
                                NameLookup lookUp = ::getaddrinfo, PeerUser peerUser = socketPeerUser);

// The process's one probe, made at the first call (later calls answer the
// first result). The entry that answered becomes DBUS_SESSION_BUS_ADDRESS,
// so that the bus libraries connect to nothing the probe did not judge.
// With anything else (a bus that did not answer, entries that refused or
// name nothing to connect to, a nonce file that is no regular file, forms
// left out, no address at all) it writes one line on standard error and
// sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBusAddress (SessionBus.h), so
// that every bus library in the process goes on as without a session bus
// (the programs it starts are given the user's own address again, or none
// when the user has none). Call it on the main thread before anything
// connects to the bus (installLinuxPlatform() does).
const SessionBusProbe& settleSessionBus(std::chrono::milliseconds bound = kSessionBusProbeBound);

// What settleSessionBus() found, without probing: null before its first
// call. Its `address` is the user's own, which every program this process
// starts is given (ProcSpawn.h, the default applications' launch), so that
// a bus that answers later than this process's probe is theirs.
const SessionBusProbe* settledSessionBus();

// sessionBusDidNotAnswer() (SessionBus.h) answers what settleSessionBus()
// found.

}  // namespace nuv
