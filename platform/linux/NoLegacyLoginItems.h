#pragma once

#include "platform/LegacyLoginItems.h"

namespace nuv {

// Linux has no session login-items list besides the autostart folder, so the
// list opens and is always empty.
class NoLegacyLoginItems final : public LegacyLoginItems {
public:
    std::optional<std::vector<Item>> snapshot() override;
    std::optional<std::filesystem::path> resolve(Item item) override;
    bool remove(Item item) override;
};

}  // namespace nuv
