#pragma once

#include <string>

namespace nuv {

struct Error;

// A program's identity on the session bus: its bundle identifier as a
// well-known name. Owning it is what "finished launching" means, and it keeps
// each program to one instance per user. Uses the DistributedNotificationCenter
// port of the Platform registry; without one, or without a bus, nothing is
// owned and nothing is claimed.
class BusIdentity {
public:
    // True when another process owns `identifier`.
    static bool isOwnedElsewhere(const std::string& identifier);

    // The start-up check: when another process owns the main bundle's
    // identifier, says so on standard error and ends the program (status 0).
    static void exitIfAlreadyRunning();

    // Claims the main bundle's identifier; call it once start-up is done.
    // When another instance claimed it first, ends the program as
    // exitIfAlreadyRunning() does. False, with an error, when the program has
    // no identifier or no bus.
    static bool claimBundleIdentifier(Error* error = nullptr);
};

}  // namespace nuv
