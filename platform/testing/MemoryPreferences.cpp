/*
 * Keeps preferences as one plist dictionary per (domain, user, host) scope, made on the first
 * write to that scope. Reads never create a scope: they give nothing, or an empty dictionary, for
 * one never written. synchronize() only counts calls per domain, which tests read back with
 * synchronizeCount.
 */
#include "platform/testing/MemoryPreferences.h"

#include "platform/Folders.h"

namespace nuv {

std::optional<plist::Value> MemoryPreferences::copyValue(std::string_view key,
                                                         std::string_view domain,
                                                         PreferenceUser user, PreferenceHost host) {
    std::lock_guard lock(mutex_);
    const auto it = domains_.find({std::string(domain), user, host});
    if (it == domains_.end()) return std::nullopt;
    const plist::Value* v = plist::find(it->second, key);
    return v ? std::optional<plist::Value>(*v) : std::nullopt;
}

bool MemoryPreferences::setValue(std::string_view key, const std::optional<plist::Value>& value,
                                 std::string_view domain, PreferenceUser user, PreferenceHost host,
                                 Error* error) {
    std::lock_guard lock(mutex_);
    if (writeFailure_) return Error::report(error, *writeFailure_);
    // Checked after the injected failure, so failWrites wins over a bad domain name, and a
    // rejected domain is never created.
    if (!isSinglePathComponent(domain))
        return Error::report(error, Error("NSCocoaErrorDomain", 514,
                                          "The preferences domain \"" + std::string(domain) +
                                              "\" cannot be a file name."));
    // operator[] creates the scope even when the write removes an absent key, so copyDomain
    // afterwards gives an empty dictionary either way.
    plist::Dictionary& values = domains_[{std::string(domain), user, host}];
    // A value replaces any earlier one; no value removes the key.
    if (value)
        values.insert_or_assign(std::string(key), *value);
    else if (auto it = values.find(key); it != values.end())
        values.erase(it);
    return true;
}

plist::Dictionary MemoryPreferences::copyDomain(std::string_view domain, PreferenceUser user,
                                                PreferenceHost host) {
    std::lock_guard lock(mutex_);
    const auto it = domains_.find({std::string(domain), user, host});
    // Returns a copy of the scope's dictionary, not a reference into the store.
    return it == domains_.end() ? plist::Dictionary() : it->second;
}

void MemoryPreferences::synchronize(std::string_view domain) {
    std::lock_guard lock(mutex_);
    // Looks up by string_view through the transparent comparator and makes a std::string only on a
    // domain's first call.
    auto it = synchronizeCounts_.find(domain);
    if (it == synchronizeCounts_.end())
        it = synchronizeCounts_.emplace(std::string(domain), 0).first;
    ++it->second;
}

void MemoryPreferences::failWrites(bool fail, Error error) {
    std::lock_guard lock(mutex_);
    // failWrites(false) drops the stored error, so a later failWrites(true) needs its own error or
    // takes the default.
    if (fail)
        writeFailure_ = std::move(error);
    else
        writeFailure_.reset();
}

int MemoryPreferences::synchronizeCount(std::string_view domain) const {
    std::lock_guard lock(mutex_);
    const auto it = synchronizeCounts_.find(domain);
    return it == synchronizeCounts_.end() ? 0 : it->second;
}

void MemoryPreferences::clear() {
    std::lock_guard lock(mutex_);
    domains_.clear();
    // An active write failure is kept; only stored values and counts are forgotten.
    synchronizeCounts_.clear();
}

}  // namespace nuv
