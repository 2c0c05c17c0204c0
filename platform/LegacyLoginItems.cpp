#include "platform/LegacyLoginItems.h"

#include "platform/Platform.h"
#include "platform/linux/NoLegacyLoginItems.h"

namespace nuv {

std::shared_ptr<LegacyLoginItems> legacyLoginItems() {
    if (auto installed = Platform::find<LegacyLoginItems>()) return installed;
    static const auto adapter = std::make_shared<NoLegacyLoginItems>();
    return adapter;
}

}  // namespace nuv
