/*
 * Parses absolute URLs with libcurl's URL API and resolves relative references against them. Each
 * call builds its own CURLU handle, owned by a unique_ptr that frees it. resolve loads the base
 * text and then the reference into the same handle so curl does the resolving, then re-parses the
 * result, so a resolved Url passes every check parse makes.
 */
#include "platform/Url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace nuv {
namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the part into a std::string and frees curl's copy; nothing when curl reports an error or
// no text.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool controlOrBlank(std::string_view text) {
    for (unsigned char c : text) {
        // Space, every byte below it, and DEL.
        if (c <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // The parser would trim or stop at such bytes; a URL holding them is no URL.
    if (text.empty() || controlOrBlank(text)) return std::nullopt;
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string given(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, given.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;
    Url url;
    url.text_ = given;
    url.scheme_ = lowerCase(*scheme);
    url.host_ = lowerCase(*host);
    url.port_ = std::atoi(port->c_str());
    url.explicitPort_ = part(handle.get(), CURLUPART_PORT).has_value();
    // With no "#", fragment is npos, so any "?" counts; in "a#b?c" the "?" lies in the fragment
    // and does not.
    const auto fragment = given.find('#');
    const auto question = given.find('?');
    url.hasQuery_ = question != std::string::npos && question < fragment;
    return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    if (controlOrBlank(reference)) return std::nullopt;
    UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string relative(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto resolved = part(handle.get(), CURLUPART_URL);
    if (!resolved) return std::nullopt;
    return parse(*resolved);
}

std::string Url::origin() const {
    std::string text = scheme_ + "://" + host_;
    if (explicitPort_) {
        const bool isDefault = (scheme_ == "https" && port_ == 443) || (scheme_ == "http" && port_ == 80);
        if (!isDefault) text += ":" + std::to_string(port_);
    }
    return text;
}

}  // namespace nuv
