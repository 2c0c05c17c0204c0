/*
 * Checks and matches domain wildcards in which "*" stands for any run of characters.
 * isUsableDomainWildcard limits the characters allowed. domainWildcardMatches case-folds both
 * strings with GLib and searches each literal piece in order with a Knuth-Morris-Pratt scan.
 * domainWildcardPattern only renders a wildcard as text for the log.
 */
#include "nuv-device-trust/Classes/Mac/DomainWildcard.h"

#include <glib.h>

#include <vector>

namespace nuv {

namespace {

// Folding can change byte lengths, so matching works only on the folded forms of both strings,
// never on positions in the originals.
std::string caseFolded(std::string_view text) {
    gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    std::string result = folded ? folded : "";
    g_free(folded);
    return result;
}

// The first place at or after `from` where `piece` occurs in `text`
// (Knuth-Morris-Pratt: linear in both lengths); npos when nowhere.
std::size_t findFrom(std::string_view text, std::string_view piece, std::size_t from) {
    if (piece.empty()) return from;
    // border[i] is the length of the longest proper prefix of piece[0..i] that is also its suffix;
    // for "abab" that is 0, 0, 1, 2. After a mismatch the scan falls back to it instead of
    // rereading text.
    std::vector<std::size_t> border(piece.size(), 0);
    for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
        while (k > 0 && piece[i] != piece[k]) k = border[k - 1];
        if (piece[i] == piece[k]) ++k;
        border[i] = k;
    }
    for (std::size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != piece[k]) k = border[k - 1];
        if (text[i] == piece[k]) ++k;
        if (k == piece.size()) return i + 1 - piece.size();
    }
    return std::string_view::npos;
}

}  // namespace

bool isUsableDomainWildcard(std::string_view wildcard) {
    if (!g_utf8_validate(wildcard.data(), static_cast<gssize>(wildcard.size()), nullptr)) return false;
    // An empty wildcard has nothing to reject and passes. Characters are decoded from UTF-8, so a
    // non-ASCII letter counts as one letter.
    for (const char* at = wildcard.data(); at < wildcard.data() + wildcard.size(); at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char(at);
        if (c == '.' || c == '*' || c == '-' || c == '_') continue;
        switch (g_unichar_type(c)) {
            case G_UNICODE_LOWERCASE_LETTER:
            case G_UNICODE_MODIFIER_LETTER:
            case G_UNICODE_OTHER_LETTER:
            case G_UNICODE_TITLECASE_LETTER:
            case G_UNICODE_UPPERCASE_LETTER:
            case G_UNICODE_SPACING_MARK:
            case G_UNICODE_ENCLOSING_MARK:
            case G_UNICODE_NON_SPACING_MARK:
            case G_UNICODE_DECIMAL_NUMBER:
            case G_UNICODE_LETTER_NUMBER:
            case G_UNICODE_OTHER_NUMBER:
                continue;
            default:
                return false;
        }
    }
    return true;
}

bool domainWildcardMatches(std::string_view wildcard, std::string_view domain) {
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr) ||
        !g_utf8_validate(wildcard.data(), static_cast<gssize>(wildcard.size()), nullptr))
        return false;
    const std::string text = caseFolded(domain);
    const std::string pattern = caseFolded(wildcard);
    // Not anchored at either end: the pieces between the stars must occur in
    // order; the first occurrence of each leaves the most room for the rest.
    std::size_t at = 0;
    std::size_t start = 0;
    // Trace "*.corp.*" against "a.corp.example": the empty piece matches at 0, ".corp." at 1 so at
    // becomes 7, and the empty piece after the last star matches at 7, giving true. The <= bound
    // makes that trailing empty piece run.
    while (start <= pattern.size()) {
        std::size_t star = pattern.find('*', start);
        if (star == std::string::npos) star = pattern.size();
        const std::string_view piece(pattern.data() + start, star - start);
        const std::size_t found = findFrom(text, piece, at);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
        start = star + 1;
    }
    return true;
}

// Works byte by byte, so multibyte characters are copied unchanged; "*.corp.example" becomes
// ".*\.corp\.example".
std::string domainWildcardPattern(std::string_view wildcard) {
    std::string pattern;
    for (char c : wildcard) {
        if (c == '.') pattern += "\\.";
        else if (c == '*') pattern += ".*";
        else pattern += c;
    }
    return pattern;
}

}  // namespace nuv
