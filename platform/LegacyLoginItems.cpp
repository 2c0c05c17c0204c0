/*
 * Looks up the installed legacy login-items port in the platform registry.
 */
#include "platform/LegacyLoginItems.h"

#include "platform/Platform.h"

namespace nuv {

std::shared_ptr<LegacyLoginItems> legacyLoginItems() {
    return Platform::require<LegacyLoginItems>();
}

}  // namespace nuv
