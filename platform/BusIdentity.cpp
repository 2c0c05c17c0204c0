#include "platform/BusIdentity.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

[[noreturn]] void exitAsSecondInstance(const std::string& identifier) {
    std::fprintf(stderr, "%s already runs for this user; this instance ends\n", identifier.c_str());
    // Threads of the bus library (and any the program started) are running:
    // static destructors must not run under them.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

bool BusIdentity::isOwnedElsewhere(const std::string& identifier) {
    auto center = Platform::find<DistributedNotificationCenter>();
    if (!center || identifier.empty()) return false;
    const std::string owner = center->nameOwner(identifier);
    // Our own claim is not another instance.
    return !owner.empty() && owner != center->uniqueName();
}

void BusIdentity::exitIfAlreadyRunning() {
    const std::string identifier = Platform::mainBundle().identifier();
    if (isOwnedElsewhere(identifier)) exitAsSecondInstance(identifier);
}

bool BusIdentity::claimBundleIdentifier(Error* error) {
    const std::string identifier = Platform::mainBundle().identifier();
    if (identifier.empty())
        return Error::report(error, Error("com.nuv.SessionBus", 0, "the program has no bundle identifier"));
    auto center = Platform::find<DistributedNotificationCenter>();
    if (!center)
        return Error::report(error, Error("com.nuv.SessionBus", 0, "no notification center is installed"));
    // A claim refused because another instance owns the name ends this one.
    // That owner may let go between the refusal and the look-up; the claim is
    // then tried again.
    constexpr int Attempts = 3;
    Error claimError;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        claimError = Error();
        if (center->claimName(identifier, &claimError)) return true;
        if (isOwnedElsewhere(identifier)) exitAsSecondInstance(identifier);
        if (center->uniqueName().empty()) break;  // no bus: trying again changes nothing
    }
    return Error::report(error, std::move(claimError));
}

}  // namespace nuv
