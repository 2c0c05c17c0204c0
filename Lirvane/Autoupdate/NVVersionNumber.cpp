/*
 * Splits a version text into signed 32-bit components at Unicode punctuation and orders two
 * versions component by component. The constructor walks the UTF-8 text one character at a time
 * with GLib. Each punctuation character ends a part, which integerValue converts. The text after
 * the last separator is always appended, so a constructed object, even from an empty text, holds
 * at least one component. compare and mostSignificantVersionNumber read only the stored
 * components, never the text.
 */
#include "Lirvane/Autoupdate/NVVersionNumber.h"

#include <glib.h>

#include <limits>

namespace nuv {
namespace {

// True for the seven Unicode punctuation general categories GLib reports; symbols, separators and
// letters fall to default and never split a version.
bool isPunctuation(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONNECT_PUNCTUATION:
        case G_UNICODE_DASH_PUNCTUATION:
        case G_UNICODE_OPEN_PUNCTUATION:
        case G_UNICODE_CLOSE_PUNCTUATION:
        case G_UNICODE_INITIAL_PUNCTUATION:
        case G_UNICODE_FINAL_PUNCTUATION:
        case G_UNICODE_OTHER_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

// The C locale's white-space set, tested byte by byte, so multi-byte spaces are not skipped.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The platform's integer value of a text: leading blanks, a sign, digits;
// saturating at the 32-bit limits.
std::int32_t integerValue(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && isBlank(part[i])) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
    std::int64_t value = 0;
    // One past INT32_MAX, so negating it gives exactly INT32_MIN: "-2147483648" reads as
    // -2147483648, while "2147483648" is clamped to 2147483647 at the end.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    // Digits stop at the first non-digit, so "3b" reads 3 and "b3" reads 0; clamping after each
    // digit keeps the 64-bit arithmetic in range for any number of digits.
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        value = value * 10 + (part[i] - '0');
        if (value > kLimit) value = kLimit;  // stays saturated, no overflow
    }
    // A saturated value negates to INT32_MIN, so large negative texts land on the lower limit.
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, kLimit - 1));
}

}  // namespace

NVVersionNumber::NVVersionNumber(std::string versionString) : versionString_(std::move(versionString)) {
    const char* text = versionString_.c_str();
    const char* end = text + versionString_.size();
    const char* partStart = text;
    const char* p = text;
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        // A null result means no further character starts before end; the current character then
        // runs to the end.
        if (!next) next = end;
        // Invalid UTF-8 decodes to a negative value; such bytes never split.
        const gunichar c = g_utf8_get_char_validated(p, next - p);
        // The decoding error results exceed the Unicode range as unsigned values, so such bytes
        // skip the type lookup and stay inside the current part.
        if (c < 0x110000 && isPunctuation(c)) {
            // The separator belongs to no part; two adjacent separators give an empty part that
            // reads 0, so "1..2" is {1, 0, 2}.
            versionNumbers_.push_back(integerValue(std::string_view(partStart, p - partStart)));
            partStart = next;
        }
        p = next;
    }
    // A trailing separator gives a final 0, so "4.32." is {4, 32, 0}, which compares higher than
    // "4.32".
    versionNumbers_.push_back(integerValue(std::string_view(partStart, end - partStart)));
}

int NVVersionNumber::compare(const NVVersionNumber& other) const {
    const auto& a = versionNumbers_;
    const auto& b = other.versionNumbers_;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // The first differing component decides: "4.32" {4, 32} against "4.4" {4, 4} gives 1,
        // since 32 > 4.
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // With an equal shared prefix the longer list wins, so "5.0" is higher than "5" although its
    // extra component is 0.
    return a.size() > b.size() ? 1 : -1;
}

std::int32_t NVVersionNumber::mostSignificantVersionNumber() const {
    // Empty only for a default-constructed object or after setVersionNumbers with an empty list.
    return versionNumbers_.empty() ? 0 : versionNumbers_.front();
}

}  // namespace nuv
