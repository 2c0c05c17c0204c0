/*
 * Reports a login-items list that opens and is empty, resolves no item and removes none.
 */
#include "platform/linux/NoLegacyLoginItems.h"

namespace nuv {

std::optional<std::vector<LegacyLoginItems::Item>> NoLegacyLoginItems::snapshot() {
    // An engaged empty vector, not nullopt: the list opened and holds nothing.
    return std::vector<Item>{};
}

std::optional<std::filesystem::path> NoLegacyLoginItems::resolve(Item) {
    return std::nullopt;
}

bool NoLegacyLoginItems::remove(Item) {
    return false;
}

}  // namespace nuv
