#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace nuv {

// The user's session login-items list of the older login-items facility. The
// suite only ever removes entries from it: programs now start at login through
// their launch agent, and a legacy entry that still names a program's bundle
// must go.
class LegacyLoginItems {
public:
    // An entry of the list, valid for the snapshot it came from.
    using Item = std::uint64_t;

    virtual ~LegacyLoginItems() = default;

    // The entries of the list, in order; nothing when the list cannot be opened.
    virtual std::optional<std::vector<Item>> snapshot() = 0;
    // The path of the file an entry resolves to; nothing when it does not resolve.
    virtual std::optional<std::filesystem::path> resolve(Item item) = 0;
    // Takes an entry out of the list.
    virtual bool remove(Item item) = 0;
};

// The port the program installed (Platform::set<LegacyLoginItems>); the program ends,
// naming the port, when it installed none.
std::shared_ptr<LegacyLoginItems> legacyLoginItems();

}  // namespace nuv
