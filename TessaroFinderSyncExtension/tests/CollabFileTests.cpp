/*
 * Tests the per-document collaboration object in two setups. CollabFileTest builds it on the
 * shared proxy over the test cloud, with a clock read from clockSeconds and a two-thread
 * WorkQueue. fixedFile builds it on FixedProxy, whose answers are set directly. The helpers token
 * and privacy turn each completion call into a value by waiting on an Answer, while sharingURL
 * reads a handler that must already have run. The tests cover token reuse and renewal around the
 * 900-second margin, the environment sent with each exchange, sharing and privacy state, revision
 * fetches, owner name splitting, URL escaping and input checks, and a WorkQueue whose last owner
 * is one of its own blocks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "TessaroFinderSyncExtension/CollabFile.h"
#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/WorkQueue.h"
#include "TessaroFinderSyncExtension/tests/ExtensionFixture.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

// Holds the five arguments of the token completion handler, in their order. A default one, with
// every field empty and no error, is what token() returns when no answer arrives.
struct TokenReply {
    std::optional<std::string> fileProviderIdentifier, documentIdentifier, accessToken;
    std::optional<CollabDate> expirationDate;
    CollabError error;
};

// Holds the four arguments of the privacy handler. It defaults to both flags false, no URL and no
// error when the wait times out.
struct PrivacyReply {
    bool ownerAllowed = false, userAllowed = false;
    std::optional<std::string> url;
    CollabError error;
};

class CollabFileTest : public ExtensionTest {
protected:
    // The queue is drained first, so no block still queued runs while ExtensionTest::TearDown
    // releases the cloud and folders it would use.
    void TearDown() override {
        queue->waitIdle();
        ExtensionTest::TearDown();
    }

    // The clock reads clockSeconds as seconds since the epoch, so a test moves time by adding to
    // that counter. Requests are cleared after construction, so tokenRequests() counts only the
    // exchanges a test's own calls make.
    std::shared_ptr<CollabFile> collabFile(const std::filesystem::path& document) {
        CollabFileOptions options;
        options.queue = queue;
        options.clock = [this] { return CollabDate(std::chrono::seconds(clockSeconds.load())); };
        options.grantType = cloud->options().exchangeGrantType;
        options.appUrl = "https://app.nuv.example";
        options.errorDomain = "test.extension";
        auto file = CollabFile::initWithFileUrl(document, sharedProxy(), options);
        cloud->clearRequests();
        return file;
    }
    // Makes a cloud file whose content is "v1", with tokens. It records the name, the content's
    // SHA-1 and the owner, user and shared-link fields the proxy's file information reads. It
    // writes the new id through the pointer and returns the working copy's path.
    std::filesystem::path openedDocument(const std::string& name, std::string* id, const std::string& sharedLink = "") {
        *id = fileWithTokens(name, "v1");
        recordAs(*id, name, "v1");
        recordSharing(*id, sharedLink);
        return copyPath(*id, name);
    }

    // Blocks for up to Answer's default of 30 seconds. A handler that is never called fails the
    // test and yields an empty TokenReply, and the progress must report exactly one completed
    // unit.
    TokenReply token(CollabFile& file) {
        Answer<TokenReply> answer;
        auto progress = file.fetchCollaborationTokenWithCompletionHandler(
            [&answer](auto provider, auto document, auto accessToken, auto expiry, CollabError error) {
                answer.set({provider, document, accessToken, expiry, error});
            });
        auto reply = answer.wait();
        EXPECT_TRUE(reply);
        EXPECT_EQ(progress->completedUnitCount(), 1);
        return reply.value_or(TokenReply{});
    }
    PrivacyReply privacy(CollabFile& file) {
        Answer<PrivacyReply> answer;
        file.fetchPrivacyStateWithCompletionHandler([&answer](bool owner, bool user, auto url, CollabError error) {
            answer.set({owner, user, url, error});
        });
        return answer.wait().value_or(PrivacyReply{});
    }
    // No Answer is used here, so this relies on the handler having run by the time the call
    // returns; a handler called later would leave url empty. Any error reported to the handler
    // fails the test.
    std::optional<std::string> sharingURL(CollabFile& file) {
        std::optional<std::string> url;
        file.fetchURLForSharingFileWithCompletionHandler([&url](auto u, CollabError error) {
            EXPECT_FALSE(error);
            url = u;
        });
        return url;
    }
    // Keeps only the recorded requests to the "token" endpoint, in recorded order, so size()
    // counts exchanges.
    std::vector<standin::RecordedRequest> tokenRequests() {
        std::vector<standin::RecordedRequest> found;
        for (auto& r : cloud->requests()) {
            if (r.endpoint == "token") found.push_back(r);
        }
        return found;
    }

    // All files of one test share this two-thread queue. clockSeconds is atomic because the clock
    // lambda can be read from queue threads while the test thread advances it.
    std::shared_ptr<WorkQueue> queue = std::make_shared<WorkQueue>(2);
    std::atomic<std::int64_t> clockSeconds{2'000'000'000};
};

// A proxy that answers what it is given, for the object's own rules.
class FixedProxy : public NuvProxyProtocol {
public:
    // Each override ignores its arguments and returns the field the test set, so the object's own
    // rules decide the outcome.
    std::shared_ptr<const NUVCollabOptInStatus> getCollabOptInStatusForPath(const std::filesystem::path&,
                                                                            const std::optional<std::string>&) override {
        return optIn;
    }
    std::optional<nlohmann::json> getCollabAccessToken(const std::filesystem::path&, const std::string&,
                                                       const std::string&, Error*) override {
        return tokenAnswer;
    }
    // Calls the completion synchronously with an empty object and an error carrying domain "d",
    // code 7, a message and user info, then returns a two-unit progress. The test checks that only
    // the domain and code reach the caller.
    std::shared_ptr<Progress> fetchLatestRevisionForItemUrl(const std::filesystem::path&,
                                                            LatestRevisionHandler completion) override {
        completion(nlohmann::json::object(), Error("d", 7, "not sent", {{"k", "v"}}));
        return Progress::make(2);
    }
    std::optional<NuvProxyFileInfo> getFileInfo(const std::filesystem::path&) override { return info; }

    std::optional<NuvProxyFileInfo> info;
    std::shared_ptr<const NUVCollabOptInStatus> optIn;
    std::optional<nlohmann::json> tokenAnswer;
};

// Each call builds a fresh FixedProxy and its own one-thread queue, sets no clock, and always uses
// the same document path.
std::shared_ptr<CollabFile> fixedFile(std::optional<NuvProxyFileInfo> info,
                                      std::optional<nlohmann::json> tokenAnswer = std::nullopt) {
    auto proxy = std::make_shared<FixedProxy>();
    proxy->info = std::move(info);
    proxy->tokenAnswer = std::move(tokenAnswer);
    CollabFileOptions options;
    options.queue = std::make_shared<WorkQueue>(1);
    options.grantType = "g";
    options.appUrl = "https://app.nuv.example";
    return CollabFile::initWithFileUrl("/w/Documents/1/Deck.key", proxy, options);
}

// Only the owner name, collaboration ids, accessibility flag and shared link vary. The provider id
// "com.nuv.edit" and the document id "12 3", whose blank tests URL escaping, stay fixed.
NuvProxyFileInfo infoWith(std::string ownerName, std::set<std::string> collabIds = {}, std::string accessible = "NO",
                          std::string sharedLink = "") {
    NuvProxyFileInfo info{"com.nuv.edit", std::move(collabIds), std::move(accessible), "YES", "sha", "12 3",
                          "o",            std::move(ownerName), "u",                   std::move(sharedLink)};
    return info;
}

// The margin, traced: the first exchange at t expires at t+3600. After 3600-901 = 2699 seconds,
// 901 seconds remain and the token is reused. One second later only 900 remain, so a new exchange
// is made.
TEST_F(CollabFileTest, TokensAreReusedUntil900SecondsBeforeTheirExpiry) {
    std::string id;
    auto file = collabFile(openedDocument("Deck.key", &id));
    EXPECT_FALSE(file->expirationDate());

    // No date: an exchange. The answer's hour is counted from the moment of storing.
    const TokenReply first = token(*file);
    ASSERT_FALSE(first.error) << first.error->description();
    ASSERT_TRUE(first.accessToken && first.expirationDate);
    EXPECT_EQ(*first.expirationDate, CollabDate(std::chrono::seconds(clockSeconds.load())) + 3600s);
    EXPECT_EQ(first.fileProviderIdentifier, "com.nuv.edit");
    EXPECT_EQ(first.documentIdentifier, id);
    EXPECT_EQ(tokenRequests().size(), 1u);

    // Advancing by 2699 seconds leaves 901 seconds before expiry, which is still outside the
    // 900-second margin.
    clockSeconds += 3600 - 901;
    const TokenReply reused = token(*file);
    EXPECT_EQ(reused.accessToken, first.accessToken);
    EXPECT_EQ(reused.expirationDate, first.expirationDate);
    EXPECT_EQ(tokenRequests().size(), 1u) << "901 seconds ahead: reused";

    // At exactly 900 seconds left the token counts as due, so the request count rises to two and
    // the new expiry is the new clock plus 3600.
    clockSeconds += 1;
    const TokenReply renewed = token(*file);
    EXPECT_EQ(tokenRequests().size(), 2u) << "900 seconds ahead: exchanged";
    EXPECT_NE(renewed.accessToken, first.accessToken);
    EXPECT_EQ(*renewed.expirationDate, CollabDate(std::chrono::seconds(clockSeconds.load())) + 3600s);

    // A failed later exchange answers the previous token and date with its error.
    clockSeconds += 3600;
    // By now the renewed token has expired, so an exchange is attempted. The cloud fails it with
    // 503, and the status comes back as the code in AuthenticationErrorDomain.
    cloud->failNext({.status = 503, .endpoint = "token"});
    const TokenReply failed = token(*file);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, "AuthenticationErrorDomain");
    EXPECT_EQ(failed.error->code, 503);
    EXPECT_EQ(failed.accessToken, renewed.accessToken);
    EXPECT_EQ(failed.expirationDate, renewed.expirationDate);
}

// With no token stored yet, a failed exchange answers no token and no date, and the error carries
// an empty message. The document identifier is still answered, since it comes from the file
// information rather than the exchange.
TEST_F(CollabFileTest, AFailedFirstExchangeAnswersNoToken) {
    std::string id;
    auto file = collabFile(openedDocument("Deck.key", &id));
    cloud->failNext({.status = 500, .endpoint = "token"});
    const TokenReply reply = token(*file);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->domain, "AuthenticationErrorDomain");
    EXPECT_EQ(reply.error->code, 500);
    EXPECT_TRUE(reply.error->message.empty());
    EXPECT_FALSE(reply.accessToken);
    EXPECT_FALSE(reply.expirationDate);
    EXPECT_EQ(reply.documentIdentifier, id);
}

// Type 1 maps to "dev", while 0 and 2 both map to "prod"; the final 1 checks that switching back
// works. Clearing the expiration date forces an exchange each round, so the token request count
// grows by exactly one per case.
TEST_F(CollabFileTest, TheEnvironmentReachesTheService) {
    std::string id;
    auto file = collabFile(openedDocument("Deck.key", &id));
    const std::string parameter = cloud->options().environmentPrefix + "_env=";
    const std::pair<std::uint64_t, const char*> cases[] = {{1, "dev"}, {0, "prod"}, {2, "prod"}, {1, "dev"}};
    std::size_t n = 0;
    for (const auto& [type, environment] : cases) {
        file->setEnvironmentType(type);
        file->setExpirationDate(std::nullopt);
        ASSERT_FALSE(token(*file).error);
        const auto requests = tokenRequests();
        ASSERT_EQ(requests.size(), ++n);
        EXPECT_THAT(requests.back().body, ::testing::EndsWith("&" + parameter + environment)) << type;
        EXPECT_EQ(file->collabEnv(), environment);
    }
}

TEST_F(CollabFileTest, SharingStateAndItsRefresh) {
    std::string id;
    const auto document = openedDocument("Deck.key", &id);
    auto file = collabFile(document);
    EXPECT_FALSE(file->isShared());
    EXPECT_EQ(sharingURL(*file), "https://app.nuv.example/file/" + id + "/collaborators");

    // A collaboration added on the cloud is not seen until refreshSharingState reads it, after
    // which isShared turns true.
    cloud->addCollaboration(id, "c1");
    Answer<CollabError> refreshed;
    auto progress = file->refreshSharingStateWithCompletionHandler([&](CollabError e) { refreshed.set(e); });
    ASSERT_TRUE(refreshed.wait());
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_TRUE(file->isShared()) << "a collaboration";

    // A shared link alone does not make the document shared. A new object made after the link
    // becomes accessible reads it as shared, yet a document with a shared link still gets no
    // sharing URL.
    const auto linked = collabFile(openedDocument("Linked.key", &id, "https://nuv.example/s/abc"));
    EXPECT_FALSE(linked->isShared());
    cloud->setAccessibleViaSharedLink(id, true);
    EXPECT_TRUE(collabFile(copyPath(id, "Linked.key"))->isShared()) << "reachable by its shared link";
    EXPECT_FALSE(sharingURL(*linked)) << "a document with a shared link gets no sharing URL";

    // Without file information there is no document identifier, so no URL.
    ops.deleteControl(id, kOwnerNameControlFieldName);
    const auto unknown = collabFile(copyPath(id, "Linked.key"));
    EXPECT_FALSE(unknown->documentIdentifier());
    EXPECT_FALSE(unknown->isShared());
    EXPECT_FALSE(sharingURL(*unknown));
    // A refresh that cannot read the information changes nothing and answers no error.
    Answer<CollabError> unchanged;
    // The object made before the deletion keeps its cached shared link: the failed read leaves
    // state as it was and reports no error.
    linked->refreshSharingStateWithCompletionHandler([&](CollabError e) { unchanged.set(e); });
    const auto reply = unchanged.wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    EXPECT_EQ(linked->sharedLink(), "https://nuv.example/s/abc");
}

// Opt-in flags and the privacy URL come from the cloud's opt-in status for the id. Failures are
// reported in the errorDomain given in the options ("test.extension"), with the codes the
// assertions list.
TEST_F(CollabFileTest, PrivacyState) {
    std::string id;
    auto file = collabFile(openedDocument("Deck.key", &id));
    cloud->setOptInStatus(id, true, false, "https://app.nuv.example/privacy");
    PrivacyReply reply = privacy(*file);
    EXPECT_TRUE(reply.ownerAllowed);
    EXPECT_FALSE(reply.userAllowed);
    EXPECT_EQ(reply.url, "https://app.nuv.example/privacy");
    EXPECT_FALSE(reply.error);

    cloud->failNext({.status = 500, .endpoint = "optin"});
    reply = privacy(*file);
    EXPECT_FALSE(reply.ownerAllowed || reply.userAllowed || reply.url);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->domain, "test.extension");
    EXPECT_EQ(reply.error->code, -1009);

    // A status without its opt-in URL: the flags read, no URL, -1001.
    cloud->failNext({.status = 200,
                     .body = R"({"is_owner_opted_in": true, "is_user_opted_in": true})",
                     .endpoint = "optin"});
    reply = privacy(*file);
    EXPECT_TRUE(reply.ownerAllowed && reply.userAllowed);
    EXPECT_FALSE(reply.url);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->domain, "test.extension");
    EXPECT_EQ(reply.error->code, -1001);
}

// The progress total is two units. Afterwards the working copy holds v2, and the fixture's opened
// list stays empty.
TEST_F(CollabFileTest, TheLatestRevisionThroughTheDocument) {
    std::string id;
    const auto document = openedDocument("Deck.key", &id);
    cloud->addVersion(id, "v2");
    auto file = collabFile(document);
    Answer<CollabError> answer;
    auto progress = file->fetchLatestRevisionWithCompletionHandler([&](CollabError e) { answer.set(e); });
    EXPECT_EQ(progress->totalUnitCount(), 2);
    const auto reply = answer.wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    EXPECT_EQ(contentOf(document), "v2");
    EXPECT_TRUE(opened.empty());
}

// The name is split at its first blank only. "Ann  Lee Smith" gives "Ann" and " Lee Smith",
// keeping the second blank. A name without a blank has no family name, and an empty name has
// neither part.
TEST_F(CollabFileTest, OwnerNameComponents) {
    struct Case {
        std::string name;
        std::optional<std::string> given, family;
    } cases[] = {{"Ann Lee", "Ann", "Lee"},
                 {"Ann", "Ann", std::nullopt},
                 {"Ann  Lee Smith", "Ann", " Lee Smith"},
                 {"", std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        const PersonNameComponents components = fixedFile(infoWith(c.name))->ownerNameComponents();
        EXPECT_EQ(components.givenName, c.given) << c.name;
        EXPECT_EQ(components.familyName, c.family) << c.name;
    }
    EXPECT_FALSE(fixedFile(std::nullopt)->ownerNameComponents().givenName);
}

// Shared means a non-empty set of collaboration ids or an accessibility flag of "YES". The
// document id "12 3" is percent-escaped to "12%203" in both the sharing and the revealing URL.
TEST_F(CollabFileTest, ImmediateAnswersAndIdentifiersInUrls) {
    auto file = fixedFile(infoWith("Ann Lee", {"c"}, "NO"));
    EXPECT_TRUE(file->isShared());
    EXPECT_TRUE(fixedFile(infoWith("Ann", {}, "YES"))->isShared());
    EXPECT_FALSE(fixedFile(infoWith("Ann", {}, "NO"))->isShared());
    std::optional<std::string> url;
    file->fetchURLForSharingFileWithCompletionHandler([&](auto u, CollabError) { url = u; });
    EXPECT_EQ(url, "https://app.nuv.example/file/12%203/collaborators");
    file->fetchURLForRevealingFileWithCompletionHandler([&](auto u, CollabError) { url = u; });
    EXPECT_EQ(url, "https://app.nuv.example/file/12%203");

    std::uint64_t version = 0, capabilities = 0;
    file->fetchVersionAndCapabilitiesWithCompletionHandler([&](auto v, auto c, CollabError e) {
        version = v;
        capabilities = c;
        EXPECT_FALSE(e);
    });
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(capabilities, 62u);
    std::optional<std::string> provider;
    file->fetchFileProviderIdentifierWithCompletionHandler([&](auto p, CollabError) { provider = p; });
    EXPECT_EQ(provider, "com.nuv.edit");
    EXPECT_FALSE(fixedFile(std::nullopt)->fileProviderIdentifier());

    // An error travels as its domain and code alone.
    CollabError error;
    // FixedProxy completes synchronously, so error is already set when the call returns.
    file->fetchLatestRevisionWithCompletionHandler([&](CollabError e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "d");
    EXPECT_EQ(error->code, 7);
    EXPECT_TRUE(error->message.empty() && error->userInfo.empty());

    // In-use time-outs that would break the date arithmetic are ignored.
    file->documentIsInUseWithTimeout(30);
    const auto until = file->documentIsInUseUntil();
    ASSERT_TRUE(until);
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e300}) {
        file->documentIsInUseWithTimeout(bad);
        EXPECT_EQ(file->documentIsInUseUntil(), until);
    }
    // A completion handler that throws is not passed on.
    EXPECT_NO_THROW(file->fetchURLForSharingFileWithCompletionHandler(
        [](auto, CollabError) { throw std::runtime_error("handler"); }));
}

// With no accessToken in the answer, nothing is stored and no error is reported. An expires_in of
// 9e18 seconds is clamped so that the date stays below now plus 40 years of 366 days.
TEST_F(CollabFileTest, ExchangeAnswersAreCheckedBeforeTheyAreKept) {
    // An answer without a token keeps nothing.
    auto tokenless = fixedFile(infoWith("Ann"), nlohmann::json{{"expires_in", 3600}});
    const TokenReply none = token(*tokenless);
    EXPECT_FALSE(none.accessToken || none.expirationDate || none.error);
    // A lifetime past any date is held to about thirty years.
    auto lasting = fixedFile(infoWith("Ann"), nlohmann::json{{"accessToken", "t"}, {"expires_in", 9e18}});
    const TokenReply kept = token(*lasting);
    EXPECT_EQ(kept.accessToken, "t");
    ASSERT_TRUE(kept.expirationDate);
    EXPECT_LT(*kept.expirationDate, std::chrono::system_clock::now() + std::chrono::hours(24 * 366 * 40));
    // description() must not contain the token text in quotes.
    EXPECT_EQ(lasting->description().find("\"t\""), std::string::npos) << "no token in log lines";
}

// Each of 20 rounds queues two blocks. The second one holds a shared_ptr to the queue and spins
// until go is set. Once the test drops its own pointer, that block's copy is the last owner, so
// the pool is destroyed from one of its own threads. weak must expire within 20 seconds, and both
// blocks must have run.
TEST(WorkQueue, APoolLetGoFromItsOwnBlockEndsCleanly) {
    for (int i = 0; i < 20; ++i) {
        auto queue = std::make_shared<WorkQueue>(2);
        std::weak_ptr<WorkQueue> weak = queue;
        std::atomic<bool> go{false};
        std::atomic<int> ran{0};
        queue->async([&ran] { ++ran; });
        queue->async([held = queue, &go, &ran] {
            while (!go) std::this_thread::sleep_for(1ms);
            ++ran;
        });
        queue.reset();
        go = true;
        // The block's copy is the last owner: the pool goes on one of its own threads.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(ran, 2);
    }
    // Gives the detached threads time to return before the test ends.
    std::this_thread::sleep_for(50ms);  // the detached threads return
}

}  // namespace
}  // namespace nuv::testing
