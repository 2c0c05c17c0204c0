#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PropertyList.h"

namespace nuv {

struct Error;

// Which user's and which host's preferences a read or write names.
enum class PreferenceUser { Current, Any };
enum class PreferenceHost { Current, Any };

// The preferences store: domains by name (a program's bundle identifier, an
// application group's suite such as "T4KQ9WZR2J.com.nuv.tools", or
// "com.nuv.deviceId"), each held per user (current or any) and per host
// (current or any). Values are typed property-list values.
class Preferences {
public:
    virtual ~Preferences() = default;

    // The value of `key` in exactly one domain file.
    virtual std::optional<plist::Value> copyValue(std::string_view key, std::string_view domain,
                                                  PreferenceUser user, PreferenceHost host) = 0;

    // Sets (or, with no value, removes) `key` in exactly one domain file,
    // keeping every other key, also those another process wrote meanwhile.
    virtual bool setValue(std::string_view key, const std::optional<plist::Value>& value,
                          std::string_view domain, PreferenceUser user, PreferenceHost host,
                          Error* error = nullptr) = 0;

    // Every key and value of one domain file.
    virtual plist::Dictionary copyDomain(std::string_view domain, PreferenceUser user,
                                         PreferenceHost host) = 0;

    // Drops what is cached of a domain so the next read sees stored values.
    virtual void synchronize(std::string_view domain) = 0;

    // A searching read: current user and current host, current user and any
    // host, any user and current host, any user and any host; the first scope
    // that holds the key wins.
    std::optional<plist::Value> value(std::string_view key, std::string_view domain);
};

// One domain of the store as a program's defaults object: searching typed
// reads with the platform's conversions, writes to the current user on any
// host.
class UserDefaults {
public:
    UserDefaults(Preferences& store, std::string domain)
        : store_(&store), domain_(std::move(domain)) {}

    // The program's standard defaults: the domain of its bundle identifier.
    static UserDefaults standard();
    // A suite, such as the application group's "T4KQ9WZR2J.com.nuv.tools".
    static UserDefaults suite(std::string name);

    const std::string& domain() const { return domain_; }

    std::optional<plist::Value> object(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double real(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<plist::Data> data(std::string_view key) const;
    std::optional<plist::Array> array(std::string_view key) const;
    std::optional<plist::Dictionary> dictionary(std::string_view key) const;

    bool set(std::string_view key, const plist::Value& value, Error* error = nullptr);
    bool remove(std::string_view key, Error* error = nullptr);
    void synchronize();

private:
    Preferences* store_;
    std::string domain_;
};

}  // namespace nuv
