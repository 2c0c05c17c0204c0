// The Secret Service adapter on a locked keyring: deleting the suite's items
// never unlocks it (no prompt is shown or waited for) and says they stay.
// A binary of its own: once locked, the test's keyring cannot be unlocked
// without a prompt.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/Keychain.h"
#include "platform/linux/SecretServiceKeychain.h"

namespace nuv {
namespace {

const char* const Group = "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems";

// How many items of the generic schema the service holds, locked ones too.
int storedCount() {
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("xdg:schema"), const_cast<char*>("com.nuv.GenericPassword"));
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    GList* list = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    const int count = static_cast<int>(g_list_length(list));
    g_list_free_full(list, g_object_unref);
    g_object_unref(service);
    g_hash_table_unref(query);
    return count;
}

TEST(LockedSecretService, DeletingTheSuiteItemsNeverUnlocks) {
    SecretServiceKeychain keychain;
    ASSERT_TRUE(keychain.addGenericPassword({"Nuv Edit Finder Extension", "file_id - 1", Group, "", false, "{}"}));
    ASSERT_TRUE(keychain.addGenericPassword({"Nuv Edit Finder Extension", "file_id - 2", Group, "", false, "{}"}));
    Error error;
    ASSERT_TRUE(keychain.lock(&error)) << error.description();

    EXPECT_FALSE(keychain.deleteGenericPasswords("Nuv Edit Finder Extension", Group, &error));
    EXPECT_EQ(error.domain, KeychainErrorDomain);
    EXPECT_EQ(error.code, KeychainStatus::InteractionNotAllowed) << error.description();
    EXPECT_EQ(storedCount(), 2) << "the items of the locked keyring stay";
}

}  // namespace
}  // namespace nuv
