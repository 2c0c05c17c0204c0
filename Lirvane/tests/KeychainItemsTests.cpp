// The keychain item classes over the in-memory keychain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"
#include "Lirvane/Nuv API/ZKInternetKeychainItem.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/testing/MemoryKeychain.h"

namespace nuv {
namespace {

using ::testing::HasSubstr;
using Op = MemoryKeychain::Operation;

// These literals reappear verbatim inside the expected log lines below, so changing them means
// changing those strings too.
const std::string Service = "Nuv Edit Finder Extension";
const std::string Account = "file_id - 1234";
// Both token values carry the "s3cret" prefix that TearDown searches every log line for, so any
// path that logs a password in clear fails the test.
const std::string Record = R"({"accessToken":"s3cret-access","refreshToken":"s3cret-refresh"})";

// Each test installs its own MemoryKeychain as the platform keychain and sends all logging to one
// capturing sink at debug level. Tests can then count keychain calls per operation and match exact
// log lines.
class KeychainItems : public ::testing::Test {
protected:
    void SetUp() override {
        // The keychain must be installed before any item call; the death test at the end shows
        // that a call with no installed keychain ends the program.
        Platform::set<Keychain>(keychain);
        // Removing every sink first keeps lines from other tests or default sinks out of the
        // capture.
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    }
    void TearDown() override {
        // setLogsErrors is static state shared by all tests, so it is turned back off whatever the
        // test set.
        ZKKeychainItem::setLogsErrors(false);
        LogFacility::shared().removeAllSinks();
        // The installed keychain is dropped so that no later test inherits this one; the secret
        // check below still reads the sink, which stays alive through the field.
        Platform::reset();
        // No secret ever reaches the log.
        for (const auto& line : sink->texts()) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
    }
    std::vector<std::string> lines() {
        // Flushing first makes any buffered lines visible in the sink before they are read.
        LogFacility::shared().flush();
        return sink->texts();
    }
    // Writes an item straight into the keychain, bypassing the classes under test, with the given
    // access group (the shared one by default). A refused store records a fatal failure.
    void store(const std::string& password, const std::string& group = kSharedKeychainGroupName) {
        ASSERT_TRUE(keychain->addGenericPassword({Service, Account, group, "", false, password}));
    }
    // at(0) throws when the keychain holds no generic item, rather than reading past the end.
    std::string stored() { return keychain->genericPasswords().at(0).password; }

    // Default-initialised per test object, so each test starts with an empty keychain and sink; a
    // test that swaps keychains reassigns this field.
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
};

// --- adding -----------------------------------------------------------------

TEST_F(KeychainItems, AddsANewItemInTheSharedAccessGroup) {
    // A fresh add lands in the shared access group, and the logged line names the account and
    // service but never the password.
    auto item = ZKGenericKeychainItem::addGenericKeychainItemForService(Service, Account, Record);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->serviceName(), Service);
    EXPECT_EQ(item->username(), Account);
    EXPECT_EQ(item->password(), Record);
    const auto items = keychain->genericPasswords();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].accessGroup, "T4KQ9WZR2J.com.Nuv.Nuv-Edit.SharedKeychainItems");
    EXPECT_EQ(items[0].password, Record);
    EXPECT_THAT(lines(), ::testing::Contains(
                             "[addGenericKeychainItemForService] Adding password for username=file_id - 1234 "
                             "and serviceName=Nuv Edit Finder Extension"));
}

// Adding "{}" over an existing item, or adding the same password again, returns the item still
// holding Record and makes no Update call at all.
TEST_F(KeychainItems, AddingTheEmptyRecordOrTheSamePasswordKeepsTheItem) {
    store(Record);
    for (const std::string& password : {std::string("{}"), Record}) {
        auto item = ZKGenericKeychainItem::addGenericKeychainItemForService(Service, Account, password);
        ASSERT_TRUE(item) << password;
        EXPECT_EQ(item->password(), Record);
        EXPECT_EQ(stored(), Record);
    }
    EXPECT_EQ(keychain->callCount(Op::Update), 0);
    EXPECT_EQ(keychain->callCount(Op::Add), 1);  // the fixture's own

    // Where nothing is stored, "{}" creates the empty record.
    auto fresh = ZKGenericKeychainItem::addGenericKeychainItemForService(Service, "file_id - 9", "{}");
    // With no item stored, "{}" is not skipped: it is written as the item's password.
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ZKGenericKeychainItem::passwordForUsername("file_id - 9", Service), "{}");
}

// A different password updates the existing item in place. No delete happens, and the invisible
// flag set beforehand survives the change.
TEST_F(KeychainItems, AddingAnotherPasswordReplacesItInPlace) {
    store(R"({"accessToken":"s3cret-old"})");
    keychain->updateGenericPassword({Service, Account, kSharedKeychainGroupName}, {.invisible = true});
    auto item = ZKGenericKeychainItem::addGenericKeychainItemForService(Service, Account, Record);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->password(), Record);
    EXPECT_EQ(keychain->callCount(Op::Delete), 0);
    const auto items = keychain->genericPasswords();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].password, Record);
    EXPECT_TRUE(items[0].invisible);  // the item's other attributes stay
}

// An empty service, an empty account or both makes the add refuse before touching the keychain, so
// the total call count stays 0.
TEST_F(KeychainItems, AnEmptyAccountOrServiceTouchesNothing) {
    const std::pair<std::string, std::string> table[] = {{"", Account}, {Service, ""}, {"", ""}};
    for (const auto& [service, account] : table)
        EXPECT_FALSE(ZKGenericKeychainItem::addGenericKeychainItemForService(service, account, Record));
    EXPECT_EQ(keychain->totalCallCount(), 0);
}

// Each row fails one keychain step with a status. The add must then return nothing, leave the old
// password (or an empty keychain), log the row's line, and never delete. For example, row 2 fails
// Update with InteractionNotAllowed while "old" is stored, so "old" remains and the line speaks of
// removing the old item.
TEST_F(KeychainItems, AFailingStepLeavesTheOldRecordAndSaysSo) {
    const struct {
        Op failing;
        std::int64_t status;
        bool itemBefore;
        const char* line;
    } table[] = {
        {Op::Copy, KeychainStatus::NotAvailable, true,
         "[ZKGenericKeychainItem addGenericKeychainItemForService] - Error "
         "(addGenericKeychainItemForService:withUsername:password:) - No keychain is available. You may "
         "need to restart your computer."},
        {Op::Update, KeychainStatus::InteractionNotAllowed, true,
         "[addGenericKeychainItemForService] Error occured while removing old keychain item for "
         "username=file_id - 1234 and servicename=Nuv Edit Finder Extension, error: User interaction is "
         "not allowed."},
        {Op::Add, KeychainStatus::NotAvailable, false,
         "[ZKGenericKeychainItem addGenericKeychainItemForService] - Error "
         "(addGenericKeychainItemForService:withUsername:password:) - No keychain is available. You may "
         "need to restart your computer."},
    };
    for (const auto& row : table) {
        // Each row gets a fresh keychain, installed again, so failures and items from the previous
        // row do not carry over.
        keychain = std::make_shared<MemoryKeychain>();
        Platform::set<Keychain>(keychain);
        // Row 3 stores nothing, so the add goes to Add instead of Update, and that is the step
        // made to fail.
        if (row.itemBefore) store("old");
        keychain->failOperation(row.failing, row.status);
        EXPECT_FALSE(ZKGenericKeychainItem::addGenericKeychainItemForService(Service, Account, Record));
        if (row.itemBefore) EXPECT_EQ(stored(), "old");
        else EXPECT_TRUE(keychain->genericPasswords().empty());
        EXPECT_THAT(lines(), ::testing::Contains(row.line));
        EXPECT_EQ(keychain->callCount(Op::Delete), 0);
    }
}

// --- reading and updating ---------------------------------------------------

TEST_F(KeychainItems, FindsOnlyItemsOfTheSharedAccessGroup) {
    // An item with the same service and account but another access group is not found by the
    // lookup, by passwordForUsername or by setKeychainPassword.
    store(Record, "T4KQ9WZR2J.com.other.group");
    EXPECT_FALSE(ZKGenericKeychainItem::genericKeychainItemForService(Service, Account));
    EXPECT_EQ(ZKGenericKeychainItem::passwordForUsername(Account, Service), "");
    EXPECT_FALSE(ZKGenericKeychainItem::setKeychainPassword("x", Account, Service));

    // Once a second item exists in the shared group, the same lookups find it even though the
    // other-group item is still there.
    store(Record);
    auto item = ZKGenericKeychainItem::genericKeychainItemForService(Service, Account);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->password(), Record);
    EXPECT_EQ(ZKGenericKeychainItem::passwordForUsername(Account, Service), Record);
}

// passwordForUsername turns a missing item into an empty string and logs the not-found line
// without setLogsErrors being turned on.
TEST_F(KeychainItems, AMissingItemGivesTheEmptyTextAndAnErrorLine) {
    EXPECT_EQ(ZKGenericKeychainItem::passwordForUsername(Account, Service), "");
    EXPECT_THAT(lines(), ::testing::Contains("[passwordForUsername:service:] Error retrieving password - The "
                                             "specified item could not be found in the keychain."));
}

// With the switch off, a not-found lookup logs nothing. With it on, each failed lookup logs one
// line. An unavailable keychain is logged either way.
TEST_F(KeychainItems, FailedLookupsAreLoggedOnlyWithTheSwitchOrWhenNoKeychainAnswers) {
    EXPECT_FALSE(ZKGenericKeychainItem::genericKeychainItemForService(Service, Account));
    EXPECT_TRUE(lines().empty());

    ZKKeychainItem::setLogsErrors(true);
    EXPECT_FALSE(ZKGenericKeychainItem::genericKeychainItemForService(Service, Account));
    store(Record);
    // A Decode failure on Copy, with the item present, gives the "retrieving password" line, which
    // differs from the not-found line logged just before.
    keychain->failOperation(Op::Copy, KeychainStatus::Decode);
    EXPECT_FALSE(ZKGenericKeychainItem::genericKeychainItemForService(Service, Account));
    auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_THAT(logged[0], HasSubstr("[ZKGenericKeychainItem genericKeychainItemForService] - Error ("));
    EXPECT_THAT(logged[1], HasSubstr("[ZKGenericKeychainItem genericKeychainItemForService] - Error "
                                     "retrieving password ("));

    ZKKeychainItem::setLogsErrors(false);
    keychain->makeUnavailable();
    EXPECT_FALSE(ZKGenericKeychainItem::genericKeychainItemForService(Service, Account));
    EXPECT_FALSE(ZKGenericKeychainItem::setKeychainPassword("x", Account, Service));
    logged = lines();
    // The lookup's line, the update's info line, the update's line.
    ASSERT_EQ(logged.size(), 5u);
    // The two lines from the earlier part are still in the sink, so the unavailable lines sit at
    // indexes 2 and 4 of five.
    const std::string unavailable = "[ZKKeychainItem] - No keychain is available - No keychain is "
                                    "available. You may need to restart your computer.";
    EXPECT_EQ(logged[2], unavailable);
    EXPECT_EQ(logged[4], unavailable);
}

TEST_F(KeychainItems, SetsThePasswordOfAnExistingItemOnly) {
    // setKeychainPassword only updates; with nothing stored it fails and creates no item.
    EXPECT_FALSE(ZKGenericKeychainItem::setKeychainPassword(Record, Account, Service));
    EXPECT_TRUE(keychain->genericPasswords().empty());

    store("{}");
    ASSERT_TRUE(ZKGenericKeychainItem::setKeychainPassword(Record, Account, Service));
    EXPECT_EQ(stored(), Record);
    const auto logged = lines();
    // The password is masked as one '*' per character, so the expected line repeats '*'
    // Record.size() times.
    EXPECT_THAT(logged, ::testing::Contains(
                            "[ZKGenericKeychainItem setKeychainPassword] Setting keychain password=" +
                            std::string(Record.size(), '*') +
                            " for username=file_id - 1234 and serviceName=Nuv Edit Finder Extension"));
    EXPECT_THAT(logged, ::testing::Contains("Updating password success"));

    // A failed Update makes the setter return false and leaves the previously stored password.
    keychain->failOperation(Op::Update, KeychainStatus::InteractionNotAllowed);
    EXPECT_FALSE(ZKGenericKeychainItem::setKeychainPassword("{}", Account, Service));
    EXPECT_EQ(stored(), Record);
}

TEST_F(KeychainItems, SetsInvisibility) {
    // setInvisibility finds its target from the service and account passed in, not from the item's
    // own empty query. It fails while nothing matches and succeeds once the item is stored.
    ZKGenericKeychainItem any(GenericPasswordQuery{}, "", "", "");
    EXPECT_FALSE(any.setInvisibility(true, Service, Account));
    store(Record);
    ASSERT_TRUE(any.setInvisibility(true, Service, Account));
    EXPECT_TRUE(keychain->genericPasswords().at(0).invisible);
    EXPECT_THAT(lines(), ::testing::Contains("Updating invisibility succeeded for usernameString='file_id - "
                                             "1234', serviceNameString='Nuv Edit Finder Extension'"));
}

// --- deleting ---------------------------------------------------------------

TEST_F(KeychainItems, DeletingAGoneItemFailsWithTheNotFoundStatus) {
    store(Record);
    auto item = ZKGenericKeychainItem::genericKeychainItemForService(Service, Account);
    ASSERT_TRUE(item);
    Error error;
    // The item found by lookup can delete its own entry, which empties the keychain.
    ASSERT_TRUE(ZKKeychainItem::deleteKeychainItem(*item, &error));
    EXPECT_TRUE(keychain->genericPasswords().empty());

    // Deleting the same item again fails. The error gets the keychain domain, the code paired with
    // the not-found message, and that message, which is also logged with the deleteKeychainItem
    // prefix.
    EXPECT_FALSE(ZKKeychainItem::deleteKeychainItem(*item, &error));
    EXPECT_EQ(error.domain, "ZKKeychainErrorDomain");
    EXPECT_EQ(error.code, -25300);
    EXPECT_EQ(error.message, "Error (deleteKeychainItem:error:) - The specified item could not be found in "
                             "the keychain.");
    EXPECT_THAT(lines(), ::testing::Contains("[ZKKeychainItem deleteKeychainItem] - " + error.message));
    // The error argument may be left out, and the failure is still reported through the return
    // value.
    EXPECT_FALSE(ZKKeychainItem::deleteKeychainItem(*item));  // no error asked for
}

TEST_F(KeychainItems, DeletesByAccountAndService) {
    store(Record);
    // The first delete by names succeeds. The second fails in the lookup that precedes the delete,
    // and each outcome logs its own line.
    EXPECT_TRUE(ZKGenericKeychainItem::deleteKeychainItemForUsername(Account, Service));
    EXPECT_FALSE(ZKGenericKeychainItem::deleteKeychainItemForUsername(Account, Service));
    const auto logged = lines();
    EXPECT_THAT(logged, ::testing::Contains("[deleteKeychainItemForUsername:forService:] Successfully deleted "
                                            "keychain item for username='file_id - 1234' and "
                                            "serviceName='Nuv Edit Finder Extension'"));
    EXPECT_THAT(logged, ::testing::Contains("[deleteKeychainItemForUsername:forService:] Error retrieving "
                                            "existing keychain item - The specified item could not be "
                                            "found in the keychain."));
}

// --- the item objects -------------------------------------------------------

TEST_F(KeychainItems, SettersWriteThroughAndFollowTheItem) {
    auto item = ZKGenericKeychainItem::addGenericKeychainItemForService(Service, Account, "{}");
    ASSERT_TRUE(item);
    // A null password is refused before any Update call.
    EXPECT_FALSE(item->setPassword(std::nullopt));
    EXPECT_EQ(keychain->callCount(Op::Update), 0);

    // After the rename, later setters still reach the same entry, so the item follows its changed
    // account rather than its original query.
    ASSERT_TRUE(item->setUsername("file_id - 99"));
    ASSERT_TRUE(item->setPassword(Record));  // reaches the renamed item
    ASSERT_TRUE(item->setLabel("Tokens"));
    ASSERT_TRUE(item->setServiceName("Nuv Edit"));
    const auto items = keychain->genericPasswords();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "file_id - 99");
    EXPECT_EQ(items[0].service, "Nuv Edit");
    EXPECT_EQ(items[0].label, "Tokens");
    EXPECT_EQ(items[0].password, Record);
    EXPECT_EQ(item->label(), "Tokens");

    // Attributes read through the core item reflect the setters. Port, which a generic item lacks,
    // reads as nullopt, and modifying Server fails.
    const auto& ref = item->coreKeychainItem();
    EXPECT_EQ(ZKKeychainItem::getKeychainAttribute(ZKKeychainAttribute::Account, ref),
              ZKKeychainAttributeValue(std::string("file_id - 99")));
    EXPECT_EQ(ZKKeychainItem::getKeychainAttribute(ZKKeychainAttribute::Service, ref),
              ZKKeychainAttributeValue(std::string("Nuv Edit")));
    EXPECT_EQ(ZKKeychainItem::getKeychainAttribute(ZKKeychainAttribute::Port, ref), std::nullopt);
    EXPECT_FALSE(item->modifyAttributeWithTag(ZKKeychainAttribute::Server, "x"));

    // A failed Update makes setPassword return false and leaves the stored Record unchanged.
    keychain->failOperation(Op::Update, KeychainStatus::InteractionNotAllowed);
    EXPECT_FALSE(item->setPassword("{}"));
    EXPECT_EQ(keychain->genericPasswords().at(0).password, Record);
}

TEST_F(KeychainItems, FindsAndAddsInternetPasswords) {
    // An empty server, username or password is refused before any keychain call; an empty path is
    // allowed, as the later add shows.
    EXPECT_FALSE(ZKInternetKeychainItem::addInternetKeychainItemForServer("", "alice", "pw", "", 0,
                                                                          KeychainProtocol::HTTPS));
    EXPECT_FALSE(ZKInternetKeychainItem::addInternetKeychainItemForServer("proxy.test", "", "pw", "", 0,
                                                                          KeychainProtocol::HTTPS));
    EXPECT_FALSE(ZKInternetKeychainItem::addInternetKeychainItemForServer("proxy.test", "alice", "", "", 0,
                                                                          KeychainProtocol::HTTPS));
    EXPECT_EQ(keychain->totalCallCount(), 0);

    auto added = ZKInternetKeychainItem::addInternetKeychainItemForServer(
        "proxy.test", "alice", "s3cret-proxy", "", 3128, KeychainProtocol::HTTPSProxy);
    ASSERT_TRUE(added);
    EXPECT_EQ(keychain->internetPasswords().at(0).path, "");

    // The configuration's lookup: protocol only.
    auto found = ZKInternetKeychainItem::internetKeychainItemForServer(std::nullopt, std::nullopt,
                                                                       std::nullopt, 0,
                                                                       KeychainProtocol::HTTPSProxy);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->server(), "proxy.test");
    EXPECT_EQ(found->username(), "alice");
    EXPECT_EQ(found->password(), "s3cret-proxy");
    EXPECT_EQ(found->port(), 3128);
    EXPECT_EQ(found->protocol(), KeychainProtocol::HTTPSProxy);
    EXPECT_EQ(ZKKeychainItem::getKeychainAttribute(ZKKeychainAttribute::Protocol, found->coreKeychainItem()),
              ZKKeychainAttributeValue(std::uint32_t(KeychainProtocol::HTTPSProxy)));

    // Port and path can be changed on a found item. Afterwards a lookup by the old port 3128 no
    // longer matches.
    ASSERT_TRUE(found->setPort(8080));
    ASSERT_TRUE(found->setPath("/p"));
    EXPECT_EQ(ZKKeychainItem::getKeychainAttribute(ZKKeychainAttribute::Port, found->coreKeychainItem()),
              ZKKeychainAttributeValue(std::uint32_t(8080)));
    EXPECT_FALSE(ZKInternetKeychainItem::internetKeychainItemForServer("proxy.test", std::nullopt,
                                                                       std::nullopt, 3128,
                                                                       KeychainProtocol::HTTPSProxy));

    // FTP falls back to the FTP account protocol.
    ASSERT_TRUE(keychain->addInternetPassword(
        {"ftp.test", "bob", "", 21, KeychainProtocol::FTPAccount, "", "ftp-pw"}));
    auto ftp = ZKInternetKeychainItem::internetKeychainItemForServer("ftp.test", "bob", std::nullopt, 0,
                                                                     KeychainProtocol::FTP);
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->password(), "ftp-pw");
    // The fallback belongs to FTP alone: the same server and account asked for under HTTPS find
    // nothing.
    EXPECT_FALSE(ZKInternetKeychainItem::internetKeychainItemForServer("ftp.test", "bob", std::nullopt, 0,
                                                                       KeychainProtocol::HTTPS));
}

// A keychain item never reaches the user's real keyring on its own.
TEST(KeychainItemsDeathTest, WithoutAnInstalledKeychainTheProgramEnds) {
    // With no keychain installed, the lookup ends the process with a message containing
    // "Keychain".
    Platform::reset();
    EXPECT_DEATH(ZKGenericKeychainItem::passwordForUsername("file_id - 1", "Nuv Edit"), "Keychain");
}

}  // namespace
}  // namespace nuv
