/*
 * Implements the searching read of Preferences and the typed UserDefaults accessors over one
 * domain. Reads go through Preferences::value, which tries four user and host scopes in turn.
 * Writes and removals go to the current user on any host through setValue. Missing values give
 * nullopt, 0, 0.0 or false, and data, array and dictionary also give nullopt when the stored value
 * has another type.
 */
#include "platform/Preferences.h"

#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace nuv {

std::optional<plist::Value> Preferences::value(std::string_view key, std::string_view domain) {
    // Example: a key stored for the current user on any host is found on the second try, unless
    // the current host also holds it, which then wins.
    static constexpr std::pair<PreferenceUser, PreferenceHost> kSearchOrder[] = {
        {PreferenceUser::Current, PreferenceHost::Current},
        {PreferenceUser::Current, PreferenceHost::Any},
        {PreferenceUser::Any, PreferenceHost::Current},
        {PreferenceUser::Any, PreferenceHost::Any},
    };
    for (const auto& [user, host] : kSearchOrder)
        if (auto v = copyValue(key, domain, user, host)) return v;
    return std::nullopt;
}

UserDefaults UserDefaults::standard() {
    // Ends the program through Platform when no preferences port is installed.
    return UserDefaults(Platform::preferences(), Platform::mainBundle().identifier());
}

UserDefaults UserDefaults::suite(std::string name) {
    return UserDefaults(Platform::preferences(), std::move(name));
}

std::optional<plist::Value> UserDefaults::object(std::string_view key) const {
    return store_->value(key, domain_);
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    if (auto v = object(key)) return v->toString();
    return std::nullopt;
}

std::int64_t UserDefaults::integer(std::string_view key) const {
    auto v = object(key);
    return v ? v->toInteger() : 0;
}

double UserDefaults::real(std::string_view key) const {
    auto v = object(key);
    return v ? v->toReal() : 0.0;
}

bool UserDefaults::boolean(std::string_view key) const {
    auto v = object(key);
    return v && v->toBool();
}

std::optional<plist::Data> UserDefaults::data(std::string_view key) const {
    auto v = object(key);
    if (v && v->data()) return *v->data();
    return std::nullopt;
}

std::optional<plist::Array> UserDefaults::array(std::string_view key) const {
    auto v = object(key);
    // Moves out of the local copy, which is discarded on return anyway.
    if (v && v->array()) return std::move(*v->array());
    return std::nullopt;
}

std::optional<plist::Dictionary> UserDefaults::dictionary(std::string_view key) const {
    auto v = object(key);
    if (v && v->dictionary()) return std::move(*v->dictionary());
    return std::nullopt;
}

bool UserDefaults::set(std::string_view key, const plist::Value& value, Error* error) {
    return store_->setValue(key, value, domain_, PreferenceUser::Current, PreferenceHost::Any,
                            error);
}

bool UserDefaults::remove(std::string_view key, Error* error) {
    // Removes only in the scope set() writes, so a value held in another scope, such as any user,
    // still shows through later reads.
    return store_->setValue(key, std::nullopt, domain_, PreferenceUser::Current,
                            PreferenceHost::Any, error);
}

void UserDefaults::synchronize() {
    store_->synchronize(domain_);
}

}  // namespace nuv
