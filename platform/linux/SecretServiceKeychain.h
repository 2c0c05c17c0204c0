#pragma once

#include "platform/Keychain.h"

namespace nuv {

// The keychain in the user's Secret Service (libsecret), default collection.
// Generic passwords use the schema "com.nuv.GenericPassword" (service,
// account, accessGroup); internet passwords "com.nuv.InternetPassword"
// (server, protocol as its four-character code text such as "htps", port as
// a number, path, account). When no Secret Service answers, every operation
// fails with KeychainStatus::NotAvailable; nothing is ever kept elsewhere.
//
// The Secret Service has no notion of an invisible item: the flag is taken
// and not kept, and items read back are visible.
class SecretServiceKeychain final : public Keychain {
public:
    bool addGenericPassword(const GenericPassword& item, Error* error = nullptr) override;
    std::optional<GenericPassword> copyGenericPassword(const GenericPasswordQuery& query,
                                                       Error* error = nullptr) override;
    bool updateGenericPassword(const GenericPasswordQuery& query, const GenericPasswordChange& change,
                               Error* error = nullptr) override;
    bool deleteGenericPassword(const GenericPasswordQuery& query, Error* error = nullptr) override;
    std::optional<int> deleteGenericPasswords(const std::string& service, const std::string& accessGroup,
                                              Error* error = nullptr) override;

    bool addInternetPassword(const InternetPassword& item, Error* error = nullptr) override;
    std::optional<InternetPassword> copyInternetPassword(const InternetPasswordQuery& query,
                                                         Error* error = nullptr) override;
    bool updateInternetPassword(const InternetPasswordQuery& query,
                                const InternetPasswordChange& change,
                                Error* error = nullptr) override;
    bool deleteInternetPassword(const InternetPasswordQuery& query, Error* error = nullptr) override;

    bool lock(Error* error = nullptr) override;
    bool unlock(Error* error = nullptr) override;
};

}  // namespace nuv
