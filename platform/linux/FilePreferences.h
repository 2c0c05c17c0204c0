#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Preferences.h"

namespace nuv {

class Folders;

// The identifier of this host: /etc/machine-id, else /var/lib/dbus/machine-id,
// else the host name.
std::string currentMachineId();

// Preferences as XML property lists:
//   current user, any host:      <preferences>/<domain>.plist
//   current user, current host:  <preferences>/ByHost/<domain>.<machine-id>.plist
//   any user: the same two paths under the any-user preferences folder.
// A write is a read-modify-write under an flock of "<file>.lock", then a
// temporary file, fsync and rename, so concurrent writers of different keys
// all survive and no reader ever sees a torn file.
class FilePreferences final : public Preferences {
public:
    explicit FilePreferences(std::shared_ptr<const Folders> folders,
                             std::string machineId = currentMachineId());
    ~FilePreferences() override;

    std::optional<plist::Value> copyValue(std::string_view key, std::string_view domain,
                                          PreferenceUser user, PreferenceHost host) override;
    bool setValue(std::string_view key, const std::optional<plist::Value>& value,
                  std::string_view domain, PreferenceUser user, PreferenceHost host,
                  Error* error = nullptr) override;
    plist::Dictionary copyDomain(std::string_view domain, PreferenceUser user,
                                 PreferenceHost host) override;
    void synchronize(std::string_view domain) override;

    // The file that holds one scope of a domain; empty when the domain name
    // cannot be a file name.
    std::filesystem::path fileFor(std::string_view domain, PreferenceUser user,
                                  PreferenceHost host) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
