/*
 * Tests the C bridge functions. These check how DictToArray fills a closed key/value list, how
 * LogCallback maps collector levels onto the log helper, and that HttpPostCallback turns a
 * rejected payload into 999 with a level-3 line. The log tests install a RecordingLogHelper and
 * remove it at the end so other tests see none.
 */
#include <gtest/gtest.h>

#include "metrics/MetricsCFunctions.h"
#include "metrics/NuvToolsMetricsImplementation.h"
#include "RecordingLogHelper.h"

namespace nuv {
namespace {

TEST(DictToArray, ConvertsEntriesInOrderAndCloses) {
    struct Case {
        std::string what;
        plist::Dictionary map;
        int count;
    } cases[] = {
        {"empty", {}, 0},
        {"two texts", {{"a", "1"}, {"b", "two"}}, 2},
        {"empty texts", {{"", ""}}, 1},
    };
    for (const auto& c : cases) {
        // Every slot is pre-filled with "x", so a slot the function fails to write shows up as "x"
        // rather than as a correct value by chance.
        std::vector<KeyValuePair> out(c.map.size() + 1, KeyValuePair{"x", "x"});
        ASSERT_EQ(DictToArray(&c.map, out.data()), c.count) << c.what;
        std::size_t i = 0;
        // The output must follow the map's own iteration order, entry for entry.
        for (const auto& [key, value] : c.map) {
            EXPECT_STREQ(out[i].key, key.c_str()) << c.what;
            EXPECT_STREQ(out[i].value, value.string()->c_str()) << c.what;
            ++i;
        }
        // The slot after the last entry must be the closing pair with both pointers null.
        EXPECT_EQ(out[i].key, nullptr) << c.what;
        EXPECT_EQ(out[i].value, nullptr) << c.what;
    }
}

TEST(DictToArray, RefusesValuesThatAreNotTextAndLeavesAnEmptyList) {
    plist::Dictionary map{{"a", "1"}, {"n", 5}};
    KeyValuePair out[3] = {{"x", "x"}, {"x", "x"}, {"x", "x"}};
    // A non-text value returns -1. It also leaves out[0] as the closing pair, so a caller never
    // sees a partly filled list.
    EXPECT_EQ(DictToArray(&map, out), -1);
    EXPECT_EQ(out[0].key, nullptr);
    EXPECT_EQ(out[0].value, nullptr);

    KeyValuePair single{"x", "x"};
    // A null dictionary counts as empty: it returns 0 and writes only the closing pair.
    EXPECT_EQ(DictToArray(nullptr, &single), 0);
    EXPECT_EQ(single.key, nullptr);
}

TEST(LogCallback, PassesLevelsZeroToTwoAndMapsEveryOtherToThree) {
    auto helper = std::make_shared<testing::RecordingLogHelper>();
    NuvToolsMetricsImplementation::setLogHelper(helper);
    // Each pair is a given level and the level expected in the log. Levels 0 to 3 pass through
    // unchanged, and 7, -1 and INT32_MIN each become 3.
    const std::pair<std::int32_t, std::int32_t> levels[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                                            {7, 3}, {-1, 3}, {INT32_MIN, 3}};
    for (const auto& [given, _] : levels) LogCallback(nullptr, given, "collector line");
    // The context pointer is ignored, and a null message is logged as empty text at the given
    // level.
    LogCallback(reinterpret_cast<void*>(0x1), 1, nullptr);

    auto lines = helper->lines();
    ASSERT_EQ(lines.size(), std::size(levels) + 1);
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        EXPECT_EQ(lines[i].first, levels[i].second) << levels[i].first;
        EXPECT_EQ(lines[i].second, "collector line");
    }
    EXPECT_EQ(lines.back(), std::make_pair(std::int32_t{1}, std::string()));
    NuvToolsMetricsImplementation::setLogHelper(nullptr);
}

TEST(HttpPostCallback, TurnsAFailedPostInto999WithItsLine) {
    auto helper = std::make_shared<testing::RecordingLogHelper>();
    NuvToolsMetricsImplementation::setLogHelper(helper);
    // An object, an array of numbers and a null payload are each not an array of objects. All
    // three must yield 999 and one level-3 line.
    EXPECT_EQ(HttpPostCallback(nullptr, "http://127.0.0.1:9/", R"({"a":1})", nullptr), 999);
    EXPECT_EQ(HttpPostCallback(nullptr, "http://127.0.0.1:9/", "[1, 2]", nullptr), 999);
    EXPECT_EQ(HttpPostCallback(nullptr, "http://127.0.0.1:9/", nullptr, nullptr), 999);
    auto lines = helper->lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& [level, text] : lines) {
        EXPECT_EQ(level, 3);
        EXPECT_EQ(text.rfind("[NuvToolsMetricsImplementation HttpPostCallback:] - threw exception posting: ", 0), 0u)
            << text;
    }
    NuvToolsMetricsImplementation::setLogHelper(nullptr);
}

}  // namespace
}  // namespace nuv
