/*
 * Tests the collector through its public entry points, and the store directly. A Peer keeps every
 * post, header list, URL and log line the collector hands its callbacks, and returns a settable
 * HTTP status; tests wait on its condition variable for posts. configuration() gives each test a
 * database path in a temporary folder, so it must run before storedNames or any direct store call.
 * TearDown shuts the collector down so no poster thread outlives the Peer. storedNames reads the
 * records table read-only to check what the store kept.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "BatchFormat.h"
#include "Store.h"
}
#include "platform/testing/TestFolders.h"
#include "telvoro/Telvoro.h"

namespace {

using namespace std::chrono_literals;

// What the collector handed to its callbacks.
struct Peer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> payloads;
    std::vector<std::vector<std::pair<std::string, std::string>>> headers;
    std::vector<std::string> urls;
    std::vector<std::pair<int, std::string>> logs;
    // The status post returns. Tests change it under mutex because the poster thread reads it
    // inside post.
    int answer = 200;

    // Waits until at least `count` posts have arrived and returns false on timeout; post notifies
    // on each call.
    bool waitForPosts(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return payloads.size() >= count; });
    }
    std::vector<std::string> posted() {
        std::lock_guard lock(mutex);
        return payloads;
    }
    // Log lines are not signalled, so tests that look for one first sleep or wait for a post.
    bool logged(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const auto& [level, text] : logs) {
            if (text.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

Peer* peer = nullptr;

// Copies header pairs up to the first one with a null key or value; that terminator is not kept.
int32_t post(void* context, const char* url, const char* payload, const KeyValuePair* headers) {
    auto* p = static_cast<Peer*>(context);
    std::lock_guard lock(p->mutex);
    p->payloads.emplace_back(payload);
    p->urls.emplace_back(url);
    std::vector<std::pair<std::string, std::string>> list;
    for (const KeyValuePair* h = headers; h && h->key && h->value; ++h) list.emplace_back(h->key, h->value);
    p->headers.push_back(list);
    p->changed.notify_all();
    return p->answer;
}

void log(void* context, int32_t level, const char* message) {
    auto* p = static_cast<Peer*>(context);
    std::lock_guard lock(p->mutex);
    p->logs.emplace_back(level, message);
}

class TelvoroTest : public ::testing::Test {
protected:
    void SetUp() override { peer = &peer_; }
    void TearDown() override {
        ShutdownTelvoro();
        peer = nullptr;
    }

    // Also sets dbPath_, which c.databasePath points into, so the configuration stays valid only
    // while the fixture lives. Several tests call this only for that side effect.
    TelvoroConfiguration configuration(int32_t interval = 0, int32_t postMax = 0,
                                       int32_t dbMax = 0) {
        TelvoroConfiguration c{};
        c.deviceId = "device";
        c.applicationId = "app";
        c.applicationName = "Nuv Tools Mac dmg";
        c.applicationVersion = "1.0";
        c.metricCollectionUrl = "https://metrics.test/index.php";
        dbPath_ = (folder_.path() / "NuvTools_Metrics.db").string();
        c.databasePath = dbPath_.c_str();
        c.httpPost = post;
        c.log = log;
        c.context = &peer_;
        c.postIntervalSeconds = interval;
        c.postMaxRecords = postMax;
        c.dbMaxRecords = dbMax;
        c.structVersion = TELVORO_CONFIGURATION_VERSION;
        return c;
    }

    void start(int32_t interval = 0, int32_t postMax = 0, int32_t dbMax = 0) {
        TelvoroConfiguration c = configuration(interval, postMax, dbMax);
        InitializeTelvoro(&c);
    }

    // Appends the null pair that ends each list. RecordMetric ignores the source file and reserved
    // values.
    static void record(const char* name, std::vector<KeyValuePair> fields = {},
                       std::vector<KeyValuePair> extra = {}) {
        fields.push_back({nullptr, nullptr});
        extra.push_back({nullptr, nullptr});
        RecordMetric("/src/File.m", name, 0, 1, fields.data(), extra.data());
    }

    std::vector<std::string> storedNames() {
        sqlite3* db = nullptr;
        std::vector<std::string> names;
        if (sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            // Waits up to five seconds for a lock held by the collector instead of failing at
            // once.
            sqlite3_busy_timeout(db, 5000);  // the collector's thread may be writing
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, "SELECT name FROM records ORDER BY id", -1, &s, nullptr);
            while (sqlite3_step(s) == SQLITE_ROW) {
                names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            }
            sqlite3_finalize(s);
        }
        // Closed even when the open failed, since sqlite3_open_v2 may still return a handle;
        // sqlite3_close on null does nothing.
        sqlite3_close(db);
        return names;
    }

    nuv::testing::TemporaryDirectory folder_{"telvoro"};
    std::string dbPath_;
    Peer peer_;
};

TEST(TelvoroConfigurationRecord, HasTheAgreedLayout) {
    // Checks the 64-bit layout: six texts and three callback and context pointers at 8-byte steps,
    // four int32 values from 72, and an 8-byte version at 88, for 96 bytes in all.
    EXPECT_EQ(sizeof(TelvoroConfiguration), 96u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, deviceId), 0u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, applicationId), 8u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, applicationName), 16u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, applicationVersion), 24u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, metricCollectionUrl), 32u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, databasePath), 40u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, httpPost), 48u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, log), 56u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, context), 64u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, postIntervalSeconds), 72u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, initialPostDelaySeconds), 76u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, postMaxRecords), 80u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, dbMaxRecords), 84u);
    EXPECT_EQ(offsetof(TelvoroConfiguration, structVersion), 88u);
    EXPECT_EQ(sizeof(KeyValuePair), 16u);
}

TEST_F(TelvoroTest, BatchIsAJsonArrayOfFlatRecordsWithTheNameFirst) {
    start();
    // The fields' own "name" is left out, and the extra "a" repeats a field, so only "c" is added
    // from the extras, as the expected payload shows.
    record("Open_with", {{"a", "1"}, {"name", "not the name"}, {"b", "x"}},
           {{"c", "3"}, {"a", "not a field"}});
    record("AU");
    FlushMetrics();

    ASSERT_TRUE(peer_.waitForPosts(1));
    EXPECT_EQ(peer_.posted()[0],
              R"([{"name":"Open_with","a":"1","b":"x","c":"3"},{"name":"AU"}])");
    std::lock_guard lock(peer_.mutex);
    EXPECT_EQ(peer_.urls[0], "https://metrics.test/index.php");
    // Only the content type header is sent; the list's terminator is not counted.
    ASSERT_EQ(peer_.headers[0].size(), 1u);
    EXPECT_EQ(peer_.headers[0][0].first, TELVORO_BATCH_CONTENT_TYPE_HEADER);
    EXPECT_EQ(peer_.headers[0][0].second, "application/json");
    EXPECT_EQ(std::string(TELVORO_BATCH_CONTENT_TYPE_HEADER), "Content-Type");
}

TEST_F(TelvoroTest, TextsAreEscapedAsJson) {
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\x7f/", "\"\x7f/\""},
        {"Grüße \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Grüße \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"bad \xC3 end", "\"bad \xEF\xBF\xBD end\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
    };
    start();
    // All records go into one batch: postMaxRecords is 0 and, with no interval, the poster posts
    // only after the flush.
    for (const auto& c : cases) record("m", {{"k", c.value.c_str()}});
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(1));

    std::string expected = "[";
    for (const auto& c : cases) {
        if (expected.size() > 1) expected += ",";
        expected += R"({"name":"m","k":)" + c.written + "}";
    }
    expected += "]";
    const std::string payload = peer_.posted()[0];
    EXPECT_EQ(payload, expected);
    // Parsing checks that the escapes read back as the original texts.
    auto parsed = nlohmann::json::parse(payload);
    EXPECT_EQ(parsed[0]["k"], "say \"hi\"");
    EXPECT_EQ(parsed[2]["k"], "a\nb\rc\td\be\ff");
    EXPECT_EQ(parsed[3]["k"], std::string("\x01\x1f", 2));
}

TEST_F(TelvoroTest, OnlyAcceptedPostsRemoveRecords) {
    // A 500 answer releases the batch instead of removing it.
    peer_.answer = 500;
    start();
    record("kept");
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(1));
    // The warning is logged only after the callback returns and the batch is released, hence the
    // pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(peer_.logged("answered 500"));

    {
        std::lock_guard lock(peer_.mutex);
        peer_.answer = 200;
    }
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(2));
    // The record is removed only after the accepted post returns, so the check polls for up to two
    // seconds.
    for (int i = 0; i < 100 && !storedNames().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(storedNames().empty());
    EXPECT_EQ(peer_.posted()[1], R"([{"name":"kept"}])");
}

TEST_F(TelvoroTest, PostsInBatchesOfTheConfiguredSizeOldestFirst) {
    // Batches hold at most two records: three records give two posts, the oldest pair first.
    start(0, 2);
    for (const char* name : {"m1", "m2", "m3"}) record(name);
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(2));
    auto posted = peer_.posted();
    EXPECT_EQ(posted[0], R"([{"name":"m1"},{"name":"m2"}])");
    EXPECT_EQ(posted[1], R"([{"name":"m3"}])");
}

TEST_F(TelvoroTest, RecordsSurviveARestart) {
    // 0 is not 200, so any post before the shutdown would be refused; with no interval and no
    // flush, none is made.
    peer_.answer = 0;
    start();
    record("before restart", {{"f", "v"}});
    ShutdownTelvoro();
    EXPECT_EQ(storedNames(), std::vector<std::string>{"before restart"});

    {
        std::lock_guard lock(peer_.mutex);
        peer_.answer = 200;
    }
    // The new collector opens the same database file and posts what the first one left.
    start();
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(1));
    EXPECT_EQ(peer_.posted().back(), R"([{"name":"before restart","f":"v"}])");
}

TEST_F(TelvoroTest, TheDatabaseBoundDropsTheOldest) {
    // dbMaxRecords is 3, so each add past the third drops the oldest. The check needs no wait
    // because RecordMetric stores before it returns.
    start(0, 0, 3);
    for (const char* name : {"m1", "m2", "m3", "m4", "m5"}) record(name);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"m3", "m4", "m5"}));
    EXPECT_TRUE(peer_.logged("dropped"));
}

// Large records (a page's 15 kB origin) cannot grow the database without
// bound: the oldest go once the bytes kept would pass the cap.
TEST_F(TelvoroTest, TheByteBoundDropsTheOldest) {
    // Only for dbPath_: the store is then used directly, with a 10,000-byte cap and no record
    // bound.
    configuration();  // the database's path
    char error[256] = "";
    TelvoroStore* store = telvoro_store_open(dbPath_.c_str(), error, sizeof error);
    ASSERT_TRUE(store) << error;
    const std::string large(1000, 'o');
    int64_t dropped = 0, droppedTotal = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(telvoro_store_add(store, name.c_str(), large.c_str(), 0, 10000, &dropped, error, sizeof error), 0)
            << error;
        droppedTotal += dropped;
    }
    telvoro_store_close(store);
    const auto names = storedNames();
    // Names m41 to m49 are 3 bytes, so nine records take 9 x 1003 = 9027 bytes and a tenth would
    // need 10030, past the cap; 50 - 9 = 41 were dropped.
    ASSERT_EQ(names.size(), 9u);  // 9 x (2 or 3 + 1000) bytes fit in 10,000
    EXPECT_EQ(names.front(), "m41");
    EXPECT_EQ(names.back(), "m49");
    EXPECT_EQ(droppedTotal, 41);

    // The collector keeps its own cap and says how many it dropped.
    start();
    // Each record carries a third of TELVORO_STORE_MAX_BYTES (1,398,101 bytes) plus its JSON and
    // name. Three records already pass 4,194,304 bytes, so at most two stay.
    const std::string huge(TELVORO_STORE_MAX_BYTES / 3, 'x');
    for (int i = 0; i < 4; ++i) record("huge", {{"origin", huge.c_str()}});
    EXPECT_LE(storedNames().size(), 2u);
    EXPECT_TRUE(peer_.logged("dropped"));
}

TEST_F(TelvoroTest, TimedPostsFollowTheInterval) {
    // A one-second interval with no initial delay: a timed round posts the record, with no flush
    // asked for.
    start(1);
    record("timed");
    ASSERT_TRUE(peer_.waitForPosts(1, 5s));  // no flush asked for
    EXPECT_EQ(peer_.posted()[0], R"([{"name":"timed"}])");
}

TEST_F(TelvoroTest, KeepsCopiesOfWhatItIsGiven) {
    std::string url = "https://metrics.test/copied";
    std::string name = "copied name";
    std::string value = "copied value";
    TelvoroConfiguration c = configuration();
    c.metricCollectionUrl = url.c_str();
    InitializeTelvoro(&c);
    // The caller's texts are overwritten after they are handed over, yet the post must still show
    // the originals.
    url.assign(url.size(), 'x');
    record(name.c_str(), {{"k", value.c_str()}});
    name.assign(name.size(), 'y');
    value.assign(value.size(), 'z');
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(1));
    EXPECT_EQ(peer_.posted()[0], R"([{"name":"copied name","k":"copied value"}])");
    std::lock_guard lock(peer_.mutex);
    EXPECT_EQ(peer_.urls[0], "https://metrics.test/copied");
}

TEST_F(TelvoroTest, CallsBeforeStartAndAfterShutdownAreHarmless) {
    // Shutdown, flush and record do nothing while no collector runs, and a second shutdown in a
    // row does nothing either.
    ShutdownTelvoro();
    FlushMetrics();
    record("too early");
    start();
    ShutdownTelvoro();
    ShutdownTelvoro();
    record("too late");
    FlushMetrics();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer_.posted().empty());
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(TelvoroTest, RefusesAnUnknownConfigurationVersionOrDatabase) {
    TelvoroConfiguration c = configuration();
    // Version 2 is refused. The next path points into a folder that does not exist, so the start
    // fails with "cannot start".
    c.structVersion = 2;
    InitializeTelvoro(&c);
    EXPECT_TRUE(peer_.logged("unknown configuration version 2"));
    c = configuration();
    std::string badPath = (folder_.path() / "missing" / "x.db").string();
    c.databasePath = badPath.c_str();
    InitializeTelvoro(&c);
    EXPECT_TRUE(peer_.logged("cannot start"));
    // Both starts were refused and no collector runs, so this record is neither stored nor posted.
    record("ignored");
    FlushMetrics();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(peer_.posted().empty());
}

TEST_F(TelvoroTest, RecordsFromManyThreadsArePostedOnce) {
    // Four threads record 50 records each with distinct values and flush on every tenth, while the
    // poster takes batches of 25.
    start(0, 25);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                std::string value = std::to_string(t * 100 + i);
                record("m", {{"i", value.c_str()}});
                if (i % 10 == 0) FlushMetrics();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> seen;
    std::size_t total = 0;
    // Flushes and recounts until all 200 records have arrived or about four seconds have passed;
    // each pass counts all posts from scratch.
    for (int attempt = 0; attempt < 200 && total < 200; ++attempt) {
        FlushMetrics();
        std::this_thread::sleep_for(20ms);
        seen.clear();
        total = 0;
        for (const auto& payload : peer_.posted()) {
            for (const auto& r : nlohmann::json::parse(payload)) {
                seen.insert(r["i"].get<std::string>());
                ++total;
            }
        }
    }
    // A total of 200 with 200 distinct values means no record was lost or posted twice.
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(storedNames().empty());
}

// Nuv Edit and the local communication server each run a collector on the one
// database: a batch one of them is posting is not offered to the other.
TEST_F(TelvoroTest, ABatchBeingPostedIsNotOfferedToAnotherCollectorOfTheDatabase) {
    configuration();  // fixes the database path
    char error[512] = "";
    // Two handles on one file act as two collectors sharing the database.
    TelvoroStore* first = telvoro_store_open(dbPath_.c_str(), error, sizeof error);
    TelvoroStore* second = telvoro_store_open(dbPath_.c_str(), error, sizeof error);
    ASSERT_TRUE(first && second) << error;
    int64_t dropped = 0;
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(telvoro_store_add(first, name, "{}", 0, 0, &dropped, error, sizeof error), 0) << error;

    TelvoroBatch taken{}, other{};
    ASSERT_EQ(telvoro_store_next_batch(first, 2, &taken, error, sizeof error), 0) << error;
    EXPECT_EQ(taken.count, 2u);
    ASSERT_EQ(telvoro_store_next_batch(second, 0, &other, error, sizeof error), 0) << error;
    // The second handle's batch is freed without a release, so "c" stays claimed by it for the
    // rest of the test.
    EXPECT_EQ(other.count, 1u);  // only "c"
    telvoro_batch_free(&other);

    // A refused post gives its records back; an accepted one removes them.
    ASSERT_EQ(telvoro_store_release(first, &taken, error, sizeof error), 0) << error;
    telvoro_batch_free(&taken);
    ASSERT_EQ(telvoro_store_next_batch(second, 0, &other, error, sizeof error), 0) << error;
    // The two records the first handle released come back to the second handle, while "c" is still
    // claimed.
    EXPECT_EQ(other.count, 2u);
    ASSERT_EQ(telvoro_store_remove(second, &other, error, sizeof error), 0) << error;
    telvoro_batch_free(&other);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"c"});

    // A claim whose holder died mid-post is offered again after a while, and
    // so is one dated ahead of a clock that was set back.
    for (long long shift : {-(TELVORO_CLAIM_SECONDS + 1LL), 2LL * TELVORO_CLAIM_SECONDS}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &db), SQLITE_OK);
        const std::string sql = "UPDATE records SET claimed = strftime('%s','now') + " + std::to_string(shift);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(telvoro_store_next_batch(first, 0, &taken, error, sizeof error), 0) << error;
        EXPECT_EQ(taken.count, 1u) << shift;
        telvoro_batch_free(&taken);
    }
    telvoro_store_close(first);
    telvoro_store_close(second);
}

// A records table without the claimed column; opening it through the collector must keep the old
// record and post it.
TEST_F(TelvoroTest, ADatabaseOfTheEarlierLayoutKeepsItsRecords) {
    configuration();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " name TEXT NOT NULL, record TEXT NOT NULL,"
                           " stored INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
                           "INSERT INTO records (name, record) VALUES ('old', '{\"name\":\"old\"}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    start();
    FlushMetrics();
    ASSERT_TRUE(peer_.waitForPosts(1));
    EXPECT_EQ(nlohmann::json::parse(peer_.posted()[0])[0]["name"], "old");
}

}  // namespace
