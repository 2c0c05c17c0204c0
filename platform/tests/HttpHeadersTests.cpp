#include <gtest/gtest.h>

#include "platform/HttpClient.h"

namespace nuv {
namespace {

TEST(HttpHeaders, SetReplacesEveryFieldOfTheNameWithoutRegardToCase) {
    HttpHeaders headers;
    headers.add("Accept", "a");
    headers.add("X-One", "1");
    headers.add("ACCEPT", "b");
    headers.set("accept", "c");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers.fields()[0], (HttpHeaders::Field{"Accept", "c"}));
    EXPECT_EQ(headers.fields()[1], (HttpHeaders::Field{"X-One", "1"}));

    headers.set("X-Two", "2");
    EXPECT_EQ(headers.fields().back(), (HttpHeaders::Field{"X-Two", "2"}));
}

TEST(HttpHeaders, ValueJoinsRepeatedFieldsAndLooksUpWithoutRegardToCase) {
    HttpHeaders headers{{"Content-Type", "text/plain"}};
    headers.add("set-cookie", "a=1");
    headers.add("Set-Cookie", "b=2");
    EXPECT_EQ(headers.value("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(headers.value("Set-Cookie"), "a=1, b=2");
    EXPECT_FALSE(headers.value("Content-Length"));
    EXPECT_TRUE(headers.contains("content-type"));

    headers.remove("SET-COOKIE");
    EXPECT_FALSE(headers.contains("Set-Cookie"));
    EXPECT_EQ(headers.size(), 1u);
}

TEST(HttpHeaders, EqualsIgnoringCaseComparesWholeTexts) {
    EXPECT_TRUE(equalsIgnoringCase("Www-Authenticate", "WWW-AUTHENTICATE"));
    EXPECT_FALSE(equalsIgnoringCase("Accept", "Accept-Encoding"));
    EXPECT_TRUE(equalsIgnoringCase("", ""));
}

}  // namespace
}  // namespace nuv
