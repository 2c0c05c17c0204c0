// URL parsing and relative resolution.
#include <gtest/gtest.h>

#include "platform/Url.h"

namespace nuv {
namespace {

// The text is kept as given in absoluteString, but the scheme and host come back lowercased. An
// https URL without a port reports 443, and the origin leaves out a default port (80 for http,
// checked below).
TEST(Url, ReadsTheParts) {
    auto url = Url::parse("HTTPS://API.Nuv.Example/2.0/files?fields=id#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "HTTPS://API.Nuv.Example/2.0/files?fields=id#top");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "api.nuv.example");
    EXPECT_EQ(url->port(), 443);
    EXPECT_TRUE(url->hasQuery());
    EXPECT_EQ(url->origin(), "https://api.nuv.example");

    // A bracketed IPv6 host keeps its brackets. The fragment starts at the first '#', so a later
    // '?' belongs to it, while a bare trailing '?' still counts as a query.
    auto local = Url::parse("http://[::1]:8080/x#a?b");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->host(), "[::1]");
    EXPECT_EQ(local->port(), 8080);
    EXPECT_FALSE(local->hasQuery()) << "a ? in the fragment is no query";
    EXPECT_EQ(local->origin(), "http://[::1]:8080");
    EXPECT_TRUE(Url::parse("http://a.example/?")->hasQuery());
    EXPECT_EQ(Url::parse("http://a.example:80/")->origin(), "http://a.example");
}

// Refused in turn: empty text, no scheme, a relative path, a space, no host, CR LF inside the
// path, and two '@' in the authority.
TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
    for (const char* text : {"", "not a url", "/relative/path", "https://a.example/a b", "https://",
                             "https://a.example/\r\nX: y", "https://u@evil@host/"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

// "files" against ".../2.0/" appends, but against ".../2.0" it replaces "2.0". A leading '/'
// replaces the whole path, ".." climbs one segment, and an absolute reference ignores the base.
TEST(Url, ResolvesRelativeReferences) {
    auto base = Url::parse("https://api.nuv.example/2.0/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->resolve("files/42")->absoluteString(), "https://api.nuv.example/2.0/files/42");
    EXPECT_EQ(base->resolve("/oauth2/token")->absoluteString(), "https://api.nuv.example/oauth2/token");
    EXPECT_EQ(base->resolve("../x?y=1")->absoluteString(), "https://api.nuv.example/x?y=1");
    EXPECT_EQ(base->resolve("https://other.example/z")->host(), "other.example");
    EXPECT_EQ(Url::parse("https://api.nuv.example/2.0")->resolve("files")->absoluteString(),
              "https://api.nuv.example/files");
}

}  // namespace
}  // namespace nuv
