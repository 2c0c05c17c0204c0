/*
 * Tests the ordered, case-insensitive header list together with two helpers: whole-text
 * case-insensitive comparison and splitUrl's extraction of scheme, host and port. set and remove
 * act on every field whose name matches in any case. Repeated fields are joined by value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "platform/HttpClient.h"

namespace nuv {
namespace {

// set keeps the position and spelling of the first matching field and drops the later ones. A name
// not yet present is appended at the end.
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
    // Repeated fields are joined with ", " in their order of insertion.
    EXPECT_EQ(headers.value("Set-Cookie"), "a=1, b=2");
    EXPECT_FALSE(headers.value("Content-Length"));
    EXPECT_TRUE(headers.contains("content-type"));

    headers.remove("SET-COOKIE");
    EXPECT_FALSE(headers.contains("Set-Cookie"));
    EXPECT_EQ(headers.size(), 1u);
}

// Only texts of equal length can match, so a prefix is not equal.
TEST(HttpHeaders, EqualsIgnoringCaseComparesWholeTexts) {
    EXPECT_TRUE(equalsIgnoringCase("Www-Authenticate", "WWW-AUTHENTICATE"));
    EXPECT_FALSE(equalsIgnoringCase("Accept", "Accept-Encoding"));
    EXPECT_TRUE(equalsIgnoringCase("", ""));
}

// Scheme and host come out lowercased. A missing port defaults to 443 or 80. User info, IPv6
// brackets, path and fragment are stripped. Non-HTTP schemes, relative URLs, an empty host, port
// 0, ports above 65535, non-digit ports and an unclosed bracket all give nullopt.
TEST(SplitUrl, GivesSchemeHostAndPortOfHttpUrlsOnly) {
    struct Case {
        std::string url;
        std::optional<std::tuple<std::string, std::string, int>> parts;
    } cases[] = {
        {"https://Metrics.Example/index.php?x=1", std::tuple{"https", "metrics.example", 443}},
        {"HTTP://host:8080", std::tuple{"http", "host", 8080}},
        {"http://user:pw@host.test:81/p@x", std::tuple{"http", "host.test", 81}},
        {"https://[::1]:8443/", std::tuple{"https", "::1", 8443}},
        {"https://[::1]/", std::tuple{"https", "::1", 443}},
        {"http://host#frag", std::tuple{"http", "host", 80}},
        {"ftp://host/", std::nullopt},
        {"/relative", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://host:0/", std::nullopt},
        {"http://host:65536/", std::nullopt},
        {"http://host:8x/", std::nullopt},
        {"http://[::1/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parts = splitUrl(c.url);
        // ASSERT stops a case early, because the field checks below need both sides to agree on
        // presence.
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.url;
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, std::get<0>(*c.parts)) << c.url;
        EXPECT_EQ(parts->host, std::get<1>(*c.parts)) << c.url;
        EXPECT_EQ(parts->port, std::get<2>(*c.parts)) << c.url;
    }
}

}  // namespace
}  // namespace nuv
