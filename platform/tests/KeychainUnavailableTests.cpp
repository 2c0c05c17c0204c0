// The Secret Service adapter on a session bus that does not answer: every
// operation fails with NotAvailable and nothing is kept anywhere else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/Keychain.h"
#include "platform/linux/SecretServiceKeychain.h"

namespace nuv {
namespace {

class NoSecretService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first libsecret call: GLib keeps the bus it connected to.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuv-no-bus", 1);
    }
    SecretServiceKeychain keychain;
};

TEST_F(NoSecretService, EveryOperationFailsAsNotAvailable) {
    const GenericPassword item{"Nuv Edit Finder Extension", "file_id - 1", "group", "", false, "{}"};
    const InternetPassword web{"www.example.test", "bob", "", 0, KeychainProtocol::HTTPS, "", "s"};
    const std::function<bool(Error*)> operations[] = {
        [&](Error* e) { return keychain.addGenericPassword(item, e); },
        [&](Error* e) { return keychain.copyGenericPassword(item.query(), e).has_value(); },
        [&](Error* e) { return keychain.updateGenericPassword(item.query(), {.password = "x"}, e); },
        [&](Error* e) { return keychain.deleteGenericPassword(item.query(), e); },
        [&](Error* e) { return keychain.deleteGenericPasswords(item.service, item.accessGroup, e).has_value(); },
        [&](Error* e) { return keychain.addInternetPassword(web, e); },
        [&](Error* e) { return keychain.copyInternetPassword(web.query(), e).has_value(); },
        [&](Error* e) { return keychain.updateInternetPassword(web.query(), {.password = "x"}, e); },
        [&](Error* e) { return keychain.deleteInternetPassword(web.query(), e); },
        [&](Error* e) { return keychain.lock(e); },
    };
    for (const auto& operation : operations) {
        Error error;
        EXPECT_FALSE(operation(&error));
        EXPECT_EQ(error.domain, KeychainErrorDomain);
        EXPECT_EQ(error.code, KeychainStatus::NotAvailable) << error.message;
        // The message names the call that failed.
        EXPECT_EQ(error.message.rfind("secret_service_get_sync: ", 0), 0u) << error.message;
    }
}

}  // namespace
}  // namespace nuv
