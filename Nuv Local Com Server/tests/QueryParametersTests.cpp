// Query parameters of a request target.

#include <gtest/gtest.h>

#include "Nuv Local Com Server/NUVQueryParameters.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

TEST(QueryParametersTest, SplitsDecodesAndSkipsAsTheServerReadsThem) {
    // Percent escapes are decoded, so %45 gives the E of NuvEdit. Empty pairs, an empty key and a
    // key without "=" are dropped. A repeated key keeps its last value, "+" stays a plus, and "e="
    // keeps an empty value, which leaves four entries.
    const auto p = parseQueryParameters("/status?application=Nuv%45dit&&=x&novalue&a=1&a=2&plus=a+b&e=");
    EXPECT_EQ(p.at("application"), "NuvEdit");
    EXPECT_EQ(p.at("a"), "2");
    EXPECT_EQ(p.at("plus"), "a+b");
    EXPECT_EQ(p.at("e"), "");
    EXPECT_FALSE(p.contains("novalue"));
    EXPECT_FALSE(p.contains(""));
    EXPECT_EQ(p.size(), 4u);
}

TEST(QueryParametersTest, UndecodableKeysAreSkippedAndValuesUnreadable) {
    // A key that fails to decode drops its pair, but a value that fails to decode keeps its key
    // with an empty optional.
    const auto p = parseQueryParameters("/x?bad%zz=1&application=%ff&timeout=%4&ok=%41");
    EXPECT_FALSE(p.contains("bad%zz"));
    ASSERT_TRUE(p.contains("application"));
    EXPECT_FALSE(p.at("application").has_value());
    EXPECT_FALSE(p.at("timeout").has_value());
    EXPECT_EQ(p.at("ok"), "A");
    EXPECT_TRUE(parseQueryParameters("/status").empty());
    // Only the text before the first "?" is the path.
    EXPECT_EQ(targetPath("/a?b?c"), "/a");
}

TEST(QueryParametersTest, Utf8Check) {
    EXPECT_TRUE(isValidUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    // Each of these strings breaks a different UTF-8 rule.
    for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

}  // namespace
}  // namespace nuv
