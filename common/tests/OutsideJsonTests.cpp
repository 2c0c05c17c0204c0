// The depth-limited reader of outside JSON.

#include <gtest/gtest.h>

#include <string>

#include "common/OutsideJson.h"

namespace nuv {
namespace {

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(OutsideJsonTest, ReadsUpToSixtyFourLevelsAndNoMore) {
    EXPECT_TRUE(parseOutsideJson(nestedArrays(64)));
    EXPECT_FALSE(parseOutsideJson(nestedArrays(65)));
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += "{\"a\":";
    objects += "1" + std::string(64, '}');
    EXPECT_TRUE(parseOutsideJson(objects));
    EXPECT_FALSE(parseOutsideJson("{\"a\":" + objects + "}"));
    // Depth counts nesting, not the number of arrays side by side.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += nestedArrays(60) + ",";
    wide += "1]";
    EXPECT_TRUE(parseOutsideJson(wide));
}

TEST(OutsideJsonTest, AHostileBodyOfNestedArraysIsRefusedQuickly) {
    // 99,999 bytes of opening brackets: refused at level 65, no deep tree built.
    EXPECT_FALSE(parseOutsideJson(std::string(99999, '[')));
    EXPECT_FALSE(parseOutsideJson(nestedArrays(49999)));
}

TEST(OutsideJsonTest, ReadsOrdinaryJsonAndRefusesTheRest) {
    auto value = parseOutsideJson(R"({"a":[1,2.5,"x",true,null],"b":{}})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["a"][2], "x");
    EXPECT_EQ(*parseOutsideJson("\"text\""), "text");
    for (const char* bad : {"", "{", "{\"a\":1}x", "{'a':1}", "[1,]", "nul", "{\"a\":\"\xff\"}"})
        EXPECT_FALSE(parseOutsideJson(bad)) << bad;
    // A NUL byte is no JSON anywhere: the reader must not take it as the end.
    using namespace std::string_view_literals;
    for (std::string_view bad : {"{\"mac\":[]}\0junk"sv, "{\"mac\":[]}\0"sv, "\0"sv, "[1\0]"sv})
        EXPECT_FALSE(parseOutsideJson(bad)) << bad.size();
}

TEST(OutsideJsonTest, WritesIndentedAndRefusesBrokenText) {
    EXPECT_EQ(writeJson(nlohmann::json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
    EXPECT_EQ(writeJson(nlohmann::json{{"a", 1}}), "{\"a\":1}");
    EXPECT_FALSE(writeJson(nlohmann::json("\xff")));
}

}  // namespace
}  // namespace nuv
