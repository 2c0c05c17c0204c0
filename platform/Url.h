#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// An absolute URL as the platform's URL parser reads it (RFC 3986). The text
// is kept as given; the parts are read from it once.
//
//   auto base = nuv::Url::parse("https://api.nuv.example/2.0/");
//   auto files = base->resolve("files/42");   // https://api.nuv.example/2.0/files/42
class Url {
public:
    // Nothing when the text is not an absolute URL with a host.
    static std::optional<Url> parse(std::string_view text);

    // `reference` resolved against this URL as a relative reference (a base
    // ending in "/" gets the path appended); nothing when it cannot be.
    std::optional<Url> resolve(std::string_view reference) const;

    // The text as given.
    const std::string& absoluteString() const { return text_; }
    // Lower case.
    const std::string& scheme() const { return scheme_; }
    // Lower case; an IPv6 address in brackets.
    const std::string& host() const { return host_; }
    // The port the URL names, or its scheme's default.
    int port() const { return port_; }
    // True when the text has a "?" before any fragment, even with nothing after it.
    bool hasQuery() const { return hasQuery_; }

    // "scheme://host" with ":port" when the port is not the scheme's default.
    std::string origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    int port_ = 0;
    bool explicitPort_ = false;
    bool hasQuery_ = false;
};

}  // namespace nuv
