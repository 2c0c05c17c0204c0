#pragma once

#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/Keychain.h"

namespace nuv::zk {

// The keychain the item classes work on: the one installed in the platform
// registry, or else the user's Secret Service.
std::shared_ptr<Keychain> keychain();

// The generic query of the suite's items: the shared access group.
GenericPasswordQuery genericQuery(const std::string& service, const std::string& account);

bool logsErrors();

// A lookup or update failed whose line only the error-logging switch asks
// for: when no keychain service answers at all, that is said at error level
// all the same, so a missing Secret Service never goes unnoticed.
void noteUnloggedFailure(const Error& error);

}  // namespace nuv::zk
