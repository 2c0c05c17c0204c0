/*
 * Reads request targets: it splits off the path before the first "?" and turns the query after it
 * into a map from key to value, percent-decoding each key and value. Decoding accepts only results
 * that are strict UTF-8, so a broken escape or a bad byte sequence gives nothing.
 * parseQueryParameters uses this to drop a piece whose key is unreadable and to store an empty
 * optional for an unreadable value.
 */
#include "Nuv Local Com Server/NUVQueryParameters.h"

namespace nuv {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which
// percentDecode treats as a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF). Kept
// here so the request reader builds on its own for the fuzzer.
bool isUtf8Text(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            return false;
        }
        // A lead byte that announces more continuation bytes than remain fails; for example, 0xE2
        // as the last byte.
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (p[i] & 0x3F);
        }
        // Rejects overlong forms, encoded surrogates and values past U+10FFFF. For example, 0xC0
        // 0x80 builds 0 with length 2, which is below 0x80, so it fails.
        if ((length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
            (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Needs two characters after the "%". For "a%4", i is 1 and i+2 is 3, which equals the
        // size 3, so it fails; "%41" passes with i+2 = 2 < 3.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%41" gives 4*16+1 = 65, which is 'A'. Any byte, NUL included, can come out here, and
        // the bytes are checked only as a whole below.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // The check runs after all escapes are undone, because one multibyte character arrives as
    // several separate escapes.
    if (!isUtf8Text(decoded)) return std::nullopt;
    return decoded;
}

std::string_view targetPath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

NUVQueryParameters parseQueryParameters(std::string_view target) {
    NUVQueryParameters parameters;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return parameters;
    std::string_view query = target.substr(question + 1);
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t equals = piece.find('=');
        // For "a=1&&=2&b", only "a" is kept: the empty piece, the piece with nothing before "=",
        // and the piece with no "=" are all skipped.
        if (!piece.empty() && equals != std::string_view::npos && equals > 0) {
            if (auto key = percentDecode(piece.substr(0, equals)))
                parameters[*key] = percentDecode(piece.substr(equals + 1));
        }
        // A trailing "&" leaves an empty last piece, which the check above skips before the loop
        // ends here.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return parameters;
}

}  // namespace nuv
