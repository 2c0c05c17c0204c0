#include <gtest/gtest.h>

#include <climits>

#include "Lirvane/Autoupdate/NVVersionNumber.h"

namespace nuv {
namespace {

using Components = std::vector<std::int32_t>;

struct ParseCase {
    const char* text;
    Components components;
};

TEST(NVVersionNumberTests, SplitsAtPunctuationAndReadsIntegers) {
    const ParseCase cases[] = {
        {"4.32.0", {4, 32, 0}},
        {"4.32.0-beta", {4, 32, 0, 0}},
        {"1..2", {1, 0, 2}},
        {"2.0b3", {2, 0}},
        {"", {0}},
        {".", {0, 0}},
        {"beta4.32", {0, 32}},
        {"1_2,3:4/5(6)7", {1, 2, 3, 4, 5, 6, 7}},
        // Symbols and blanks do not split; a blank before the digits is skipped.
        {"1+2~3", {1}},
        {"1 .  2", {1, 2}},
        // The hyphen is punctuation, so no component is ever negative; "+" is
        // a symbol and reads as a sign.
        {"-3.+4", {0, 3, 4}},
        // Non-ASCII punctuation splits: en dash, ideographic full stop,
        // guillemets, inverted question mark, middle dot.
        {"1\u20132", {1, 2}},
        {"3\u30024", {3, 4}},
        {"\u00ab5\u00bb", {0, 5, 0}},
        {"6\u00bf7", {6, 7}},
        {"8\u00b79", {8, 9}},
        // Non-ASCII symbols and letters do not: euro sign, degree sign, e-acute.
        {"1\u20ac2", {1}},
        {"1\u00b02", {1}},
        {"1\u00e9.2", {1, 2}},
        // Saturation at the 32-bit limits.
        {"2147483647.2147483648.99999999999999999999", {INT_MAX, INT_MAX, INT_MAX}},
        // Bytes that are not UTF-8 never split and never crash.
        {"1\xff.2\xc3", {1, 2}},
    };
    for (const auto& c : cases) {
        NVVersionNumber version(c.text);
        EXPECT_EQ(version.versionNumbers(), c.components) << c.text;
        EXPECT_EQ(version.stringValue(), c.text);
        EXPECT_EQ(version.versionString(), c.text);
    }
}

struct CompareCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(NVVersionNumberTests, ComparesComponentByComponent) {
    const CompareCase cases[] = {
        {"4.32.0", "4.32.0", 0},   {"4.32.0", "4.32.1", -1},     {"4.32.0", "4.31.9", 1},
        {"4.32", "4.32.0", -1},    {"4.32.0", "4.32", 1},        {"10.0", "9.9", 1},
        {"4.32.0-beta", "4.32.0.0", 0}, {"1.0", "1", 1},         {"4.32.0.1", "4.32.0", 1},
        {"4.10", "4.9", 1},        {"1\u20132", "1.2", 0},       {"", "0", 0},
        {"-1", "0", 1},           {"2147483648", "2147483647", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NVVersionNumber(c.a).compare(NVVersionNumber(c.b)), c.expected)
            << c.a << " vs " << c.b;
        EXPECT_EQ(NVVersionNumber(c.b).compare(NVVersionNumber(c.a)), -c.expected)
            << c.b << " vs " << c.a;
    }
}

TEST(NVVersionNumberTests, MostSignificantComponent) {
    EXPECT_EQ(NVVersionNumber("7.1").mostSignificantVersionNumber(), 7);
    EXPECT_EQ(NVVersionNumber("").mostSignificantVersionNumber(), 0);
    NVVersionNumber none;
    EXPECT_EQ(none.mostSignificantVersionNumber(), 0);
    none.setVersionNumbers({3, 4});
    EXPECT_EQ(none.mostSignificantVersionNumber(), 3);
}

}  // namespace
}  // namespace nuv
