// The Secret Service adapter against the real gnome-keyring of the test's own
// session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/Keychain.h"
#include "platform/linux/SecretServiceKeychain.h"

namespace nuv {
namespace {

// Access group of the suite's items. Other tests use other groups to show that the group must
// match.
const char* const Group = "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems";

// What the Secret Service itself holds for a schema: each item's D-Bus object
// path and attributes, read past the adapter.
struct StoredItem {
    // The D-Bus object path, compared across an update to tell an in-place change from a
    // replacement item.
    std::string objectPath;
    std::map<std::string, std::string> attributes;
};

// Searches with SECRET_SEARCH_ALL, so locked items are included too. Each item's attributes are
// copied into a std::map so tests can compare them as a whole.
std::vector<StoredItem> storedItems(const char* schemaName) {
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    // libsecret records the schema name in the "xdg:schema" attribute, so that attribute alone
    // selects every item of the schema.
    g_hash_table_insert(query, const_cast<char*>("xdg:schema"), const_cast<char*>(schemaName));
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    GList* list = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    std::vector<StoredItem> items;
    for (GList* at = list; at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        StoredItem stored{g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), {}};
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &key, &value))
            stored.attributes[static_cast<char*>(key)] = static_cast<char*>(value);
        // secret_item_get_attributes returns a new reference, released here after its attributes
        // are copied.
        g_hash_table_unref(attributes);
        items.push_back(std::move(stored));
    }
    // Frees the list and drops the reference it held on each item.
    g_list_free_full(list, g_object_unref);
    g_object_unref(service);
    g_hash_table_unref(query);
    return items;
}

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    // Removes each generic item by its stored service, account and accessGroup, then clears
    // internet items.
    void TearDown() override {
        // Leave the keyring empty for the next test.
        for (const auto& item : storedItems("com.nuv.GenericPassword"))
            keychain.deleteGenericPassword({item.attributes.at("service"), item.attributes.at("account"),
                                            item.attributes.at("accessGroup")});
        // Keeps deleting with an empty query until a delete reports failure.
        while (keychain.deleteInternetPassword({})) {
        }
    }
    // Builds the suite's standard item with the given secret. token("").query() is used as the
    // lookup key throughout, since the key does not involve the password.
    GenericPassword token(std::string password) {
        return {"Nuv Edit Finder Extension", "file_id - 42", Group, "", false, std::move(password)};
    }
    SecretServiceKeychain keychain;
};

TEST_F(SecretServiceKeychainTest, StoresFindsAndDeletesAGenericPassword) {
    // Non-ASCII text, including a four-byte UTF-8 character, checks that the secret comes back
    // byte for byte.
    const std::string record = R"({"accessToken":"ä€𝄞","refreshToken":"r"})";
    Error error;
    ASSERT_TRUE(keychain.addGenericPassword(token(record), &error)) << error.description();

    auto found = keychain.copyGenericPassword(token("").query(), &error);
    ASSERT_TRUE(found) << error.description();
    EXPECT_EQ(found->password, record);
    EXPECT_EQ(found->label, "Nuv Edit Finder Extension");

    auto stored = storedItems("com.nuv.GenericPassword");
    ASSERT_EQ(stored.size(), 1u);
    // Only service, account, accessGroup and the schema name are stored as attributes; label and
    // password are not among them.
    EXPECT_EQ(stored[0].attributes,
              (std::map<std::string, std::string>{{"service", "Nuv Edit Finder Extension"},
                                                  {"account", "file_id - 42"},
                                                  {"accessGroup", Group},
                                                  {"xdg:schema", "com.nuv.GenericPassword"}}));

    ASSERT_TRUE(keychain.deleteGenericPassword(token("").query(), &error)) << error.description();
    // After deletion, both a lookup and a second delete report ItemNotFound in
    // KeychainErrorDomain.
    EXPECT_FALSE(keychain.copyGenericPassword(token("").query(), &error));
    EXPECT_EQ(error.code, KeychainStatus::ItemNotFound);
    EXPECT_FALSE(keychain.deleteGenericPassword(token("").query(), &error));
    EXPECT_EQ(error.code, KeychainStatus::ItemNotFound);
    EXPECT_EQ(error.domain, KeychainErrorDomain);
}

TEST_F(SecretServiceKeychainTest, DeletesEveryItemOfAServiceInOneGroup) {
    for (const char* account : {"file_id - 1", "file_id - 2", "file_id - 3"}) {
        GenericPassword item = token("{}");
        item.account = account;
        ASSERT_TRUE(keychain.addGenericPassword(item));
    }
    // Another service's item, and the same service in another group, stay.
    ASSERT_TRUE(keychain.addGenericPassword({"Other Service", "file_id - 1", Group, "", false, "keep"}));
    ASSERT_TRUE(keychain.addGenericPassword({"Nuv Edit Finder Extension", "file_id - 1", "other.group", "", false,
                                             "keep"}));
    Error error;
    // Returns the number removed: 3, since only items matching both the service and the group go.
    EXPECT_EQ(keychain.deleteGenericPasswords("Nuv Edit Finder Extension", Group, &error), 3) << error.description();
    std::vector<std::string> left;
    for (const auto& item : storedItems("com.nuv.GenericPassword"))
        left.push_back(item.attributes.at("service") + "|" + item.attributes.at("accessGroup"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Nuv Edit Finder Extension|other.group", std::string("Other Service|") +
                                                                                       Group}));
    // Repeating the delete finds nothing and returns 0 instead of failing.
    EXPECT_EQ(keychain.deleteGenericPasswords("Nuv Edit Finder Extension", Group, &error), 0);
}

TEST_F(SecretServiceKeychainTest, AddingTwiceIsADuplicate) {
    ASSERT_TRUE(keychain.addGenericPassword(token("first")));
    Error error;
    EXPECT_FALSE(keychain.addGenericPassword(token("second"), &error));
    EXPECT_EQ(error.code, KeychainStatus::DuplicateItem);
    // A refused duplicate leaves the first secret in place.
    EXPECT_EQ(keychain.copyGenericPassword(token("").query())->password, "first");
}

TEST_F(SecretServiceKeychainTest, UpdatesTheSecretInPlace) {
    ASSERT_TRUE(keychain.addGenericPassword(token("old")));
    const auto before = storedItems("com.nuv.GenericPassword");

    Error error;
    // Only password is set in the update, so the other attributes stay as they were.
    ASSERT_TRUE(keychain.updateGenericPassword(token("").query(), {.password = "new"}, &error))
        << error.description();
    const auto after = storedItems("com.nuv.GenericPassword");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].objectPath, before[0].objectPath);  // the same item, not a new one
    EXPECT_EQ(keychain.copyGenericPassword(token("").query())->password, "new");

    GenericPasswordQuery absent = token("").query();
    absent.account = "file_id - 7";
    // An update whose query matches nothing fails with ItemNotFound and does not create an item.
    EXPECT_FALSE(keychain.updateGenericPassword(absent, {.password = "x"}, &error));
    EXPECT_EQ(error.code, KeychainStatus::ItemNotFound);
    EXPECT_EQ(storedItems("com.nuv.GenericPassword").size(), 1u);
}

TEST_F(SecretServiceKeychainTest, RenamesAndRelabelsAnItem) {
    ASSERT_TRUE(keychain.addGenericPassword(token("secret")));
    GenericPassword other = token("other");
    other.account = "file_id - 43";
    ASSERT_TRUE(keychain.addGenericPassword(other));

    Error error;
    // Renaming onto an existing item is refused and changes nothing.
    EXPECT_FALSE(keychain.updateGenericPassword(token("").query(), {.account = "file_id - 43"}, &error));
    EXPECT_EQ(error.code, KeychainStatus::DuplicateItem);

    // Changes account and label in one update; the secret moves with the item.
    ASSERT_TRUE(keychain.updateGenericPassword(token("").query(),
                                               {.account = "file_id - 44", .label = "Tokens"}, &error))
        << error.description();
    // The old account no longer finds anything.
    EXPECT_FALSE(keychain.copyGenericPassword(token("").query()));
    GenericPasswordQuery renamed = token("").query();
    renamed.account = "file_id - 44";
    auto found = keychain.copyGenericPassword(renamed);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->password, "secret");
    EXPECT_EQ(found->label, "Tokens");
}

TEST_F(SecretServiceKeychainTest, EveryAttributeOfTheQueryMustMatch) {
    ASSERT_TRUE(keychain.addGenericPassword(token("secret")));
    // Each row differs from the stored item in one attribute. The empty accessGroup row shows an
    // empty group does not act as a wildcard in generic queries.
    const GenericPasswordQuery misses[] = {
        {"Nuv Edit Finder Extension", "file_id - 42", "T4KQ9WZR2J.com.other.group"},
        {"Nuv Edit Finder Extension", "file_id - 42", ""},
        {"Nuv Edit", "file_id - 42", Group},
        {"Nuv Edit Finder Extension", "file_id - 4", Group},
    };
    for (const auto& query : misses) {
        Error error;
        EXPECT_FALSE(keychain.copyGenericPassword(query, &error)) << query.accessGroup << query.service;
        EXPECT_EQ(error.code, KeychainStatus::ItemNotFound);
        EXPECT_FALSE(keychain.deleteGenericPassword(query));
    }
    EXPECT_TRUE(keychain.copyGenericPassword(token("").query()));
}

TEST_F(SecretServiceKeychainTest, KeepsInternetPasswordsApartWithTheirAttributes) {
    // Fields in order: server, account, path, port, protocol, an empty field, password.
    const InternetPassword proxy{"proxy.example.test", "alice", "/p", 8443,
                                 KeychainProtocol::HTTPSProxy, "", "proxy-secret"};
    Error error;
    ASSERT_TRUE(keychain.addInternetPassword(proxy, &error)) << error.description();
    ASSERT_TRUE(keychain.addInternetPassword(
        {"www.example.test", "bob", "", 0, KeychainProtocol::HTTPS, "", "web-secret"}));

    const auto stored = storedItems("com.nuv.InternetPassword");
    ASSERT_EQ(stored.size(), 2u);
    bool sawProxy = false;
    for (const auto& item : stored) {
        if (item.attributes.at("server") != "proxy.example.test") continue;
        sawProxy = true;
        // The protocol is stored as its four-character text, "htsx" for HTTPSProxy, and the port
        // as decimal text.
        EXPECT_EQ(item.attributes.at("protocol"), "htsx");
        EXPECT_EQ(item.attributes.at("port"), "8443");
        EXPECT_EQ(item.attributes.at("path"), "/p");
        EXPECT_EQ(item.attributes.at("account"), "alice");
    }
    EXPECT_TRUE(sawProxy);

    // The configuration's lookup: by protocol alone.
    auto found = keychain.copyInternetPassword({.protocol = KeychainProtocol::HTTPSProxy}, &error);
    ASSERT_TRUE(found) << error.description();
    EXPECT_EQ(found->password, "proxy-secret");
    EXPECT_EQ(found->server, "proxy.example.test");
    EXPECT_EQ(found->account, "alice");
    EXPECT_EQ(found->path, "/p");
    EXPECT_EQ(found->port, 8443);
    EXPECT_EQ(found->protocol, KeychainProtocol::HTTPSProxy);

    // Each query sets only some fields, and unset fields do not constrain the match. A null
    // expectedPassword means the lookup must fail with ItemNotFound.
    const struct {
        InternetPasswordQuery query;
        const char* expectedPassword;  // null: not found
    } table[] = {
        {{.server = "www.example.test", .protocol = KeychainProtocol::HTTPS}, "web-secret"},
        {{.server = "proxy.example.test", .port = 8443}, "proxy-secret"},
        {{.server = "proxy.example.test", .port = 8080}, nullptr},
        {{.server = "www.example.test", .protocol = KeychainProtocol::HTTP}, nullptr},
        {{.account = "bob", .path = "/p"}, nullptr},
    };
    for (const auto& row : table) {
        auto result = keychain.copyInternetPassword(row.query, &error);
        if (row.expectedPassword) {
            ASSERT_TRUE(result) << error.description();
            EXPECT_EQ(result->password, row.expectedPassword);
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(error.code, KeychainStatus::ItemNotFound);
        }
    }

    // Generic lookups never see internet items, and the other way round.
    EXPECT_FALSE(keychain.copyGenericPassword({"www.example.test", "bob", ""}));
    ASSERT_TRUE(keychain.addGenericPassword(token("generic")));
    // The generic item added just before is not found by an internet query on its account.
    EXPECT_FALSE(keychain.copyInternetPassword({.account = "file_id - 42"}));
}

TEST_F(SecretServiceKeychainTest, UpdatesAndDeletesAnInternetPassword) {
    ASSERT_TRUE(keychain.addInternetPassword(
        {"www.example.test", "bob", "", 0, KeychainProtocol::HTTPS, "", "old"}));
    Error error;
    EXPECT_FALSE(keychain.addInternetPassword(
        {"www.example.test", "bob", "", 0, KeychainProtocol::HTTPS, "", "again"}, &error));
    EXPECT_EQ(error.code, KeychainStatus::DuplicateItem);

    const InternetPasswordQuery query{.server = "www.example.test", .account = "bob"};
    const auto before = storedItems("com.nuv.InternetPassword");
    // Changes password and port in place; the protocol is left as stored.
    ASSERT_TRUE(keychain.updateInternetPassword(query, {.password = "new", .port = 444}, &error))
        << error.description();
    const auto after = storedItems("com.nuv.InternetPassword");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].objectPath, before[0].objectPath);
    auto found = keychain.copyInternetPassword(query);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->password, "new");
    EXPECT_EQ(found->port, 444);
    EXPECT_EQ(found->protocol, KeychainProtocol::HTTPS);

    ASSERT_TRUE(keychain.deleteInternetPassword(query));
    // A second delete of the same query fails with ItemNotFound.
    EXPECT_FALSE(keychain.deleteInternetPassword(query, &error));
    EXPECT_EQ(error.code, KeychainStatus::ItemNotFound);
}

// Protocol codes convert to four-character text, with FTP padded by a trailing space. Text of any
// other length, three or five characters here, gives nullopt.
TEST(FourCharCode, ConvertsBetweenCodeAndText) {
    EXPECT_EQ(fourCharCodeText(KeychainProtocol::HTTPS), "htps");
    EXPECT_EQ(fourCharCodeText(KeychainProtocol::FTP), "ftp ");
    EXPECT_EQ(fourCharCodeFromText("htsx"), KeychainProtocol::HTTPSProxy);
    EXPECT_EQ(fourCharCodeFromText("htp"), std::nullopt);
    EXPECT_EQ(fourCharCodeFromText("https"), std::nullopt);
}

}  // namespace
}  // namespace nuv
