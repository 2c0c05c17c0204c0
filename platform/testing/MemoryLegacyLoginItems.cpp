/*
 * Keeps the login-items list as a vector of entries, each with an Item handle from a counter
 * starting at 1 and an optional path. Handles are never reused, so an Item from an older snapshot
 * no longer resolves or removes anything once its entry is gone.
 */
#include "platform/testing/MemoryLegacyLoginItems.h"

#include <algorithm>

namespace nuv {

void MemoryLegacyLoginItems::add(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    // An entry without a path still takes a handle, so snapshot lists it while resolve gives
    // nothing for it.
    entries_.push_back({next_++, std::move(path)});
}

void MemoryLegacyLoginItems::setOpenable(bool openable) {
    std::lock_guard lock(mutex_);
    openable_ = openable;
}

std::vector<std::optional<std::filesystem::path>> MemoryLegacyLoginItems::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<std::filesystem::path>> out;
    for (const auto& e : entries_) out.push_back(e.path);
    return out;
}

std::optional<std::vector<LegacyLoginItems::Item>> MemoryLegacyLoginItems::snapshot() {
    std::lock_guard lock(mutex_);
    // A list set unopenable answers nothing rather than an empty list; resolve and remove still
    // work.
    if (!openable_) return std::nullopt;
    std::vector<Item> items;
    for (const auto& e : entries_) items.push_back(e.item);
    return items;
}

std::optional<std::filesystem::path> MemoryLegacyLoginItems::resolve(Item item) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.item == item) return e.path;
    return std::nullopt;
}

bool MemoryLegacyLoginItems::remove(Item item) {
    std::lock_guard lock(mutex_);
    const auto before = entries_.size();
    std::erase_if(entries_, [item](const Entry& e) { return e.item == item; });
    // False when the handle was unknown or already removed.
    return entries_.size() != before;
}

}  // namespace nuv
