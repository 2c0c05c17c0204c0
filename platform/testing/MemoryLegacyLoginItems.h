#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/LegacyLoginItems.h"

namespace nuv {

// A login-items list held in memory for tests: entries that resolve to a path
// or to nothing, and a list that can refuse to open.
class MemoryLegacyLoginItems final : public LegacyLoginItems {
public:
    // Appends an entry; no path makes an entry that does not resolve.
    void add(std::optional<std::filesystem::path> path);
    void setOpenable(bool openable);
    // The paths of the entries still in the list, in order (unresolvable ones
    // as nothing).
    std::vector<std::optional<std::filesystem::path>> paths() const;

    std::optional<std::vector<Item>> snapshot() override;
    std::optional<std::filesystem::path> resolve(Item item) override;
    bool remove(Item item) override;

private:
    struct Entry {
        Item item;
        std::optional<std::filesystem::path> path;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Item next_ = 1;
    bool openable_ = true;
};

}  // namespace nuv
