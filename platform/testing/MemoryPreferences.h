#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/Error.h"
#include "platform/Preferences.h"

namespace nuv {

// An in-memory preferences store for tests. Domains are checked like the file
// store's (a domain must be able to stand as a file name), and writes can be
// made to fail.
class MemoryPreferences final : public Preferences {
public:
    std::optional<plist::Value> copyValue(std::string_view key, std::string_view domain,
                                          PreferenceUser user, PreferenceHost host) override;
    bool setValue(std::string_view key, const std::optional<plist::Value>& value,
                  std::string_view domain, PreferenceUser user, PreferenceHost host,
                  Error* error = nullptr) override;
    plist::Dictionary copyDomain(std::string_view domain, PreferenceUser user,
                                 PreferenceHost host) override;
    void synchronize(std::string_view domain) override;

    // While on, every write fails with `error` and changes nothing.
    void failWrites(bool fail, Error error = Error("NSCocoaErrorDomain", 512,
                                                   "The preferences could not be saved."));
    // How often synchronize() was called for `domain`.
    int synchronizeCount(std::string_view domain) const;
    // Forgets every domain.
    void clear();

private:
    using Scope = std::tuple<std::string, PreferenceUser, PreferenceHost>;

    mutable std::mutex mutex_;
    std::map<Scope, plist::Dictionary> domains_;
    std::map<std::string, int, std::less<>> synchronizeCounts_;
    std::optional<Error> writeFailure_;
};

}  // namespace nuv
