#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace nuv {

// The installer's user-visible texts: the English text is the key into the
// program's localised-strings table and the fallback. Product names are put
// in after the lookup and never translated.
std::string NVLocalizedString(std::string_view english);

// Fills each "%@" (a text) or "%d" (a number, given as text) of `format`, in
// order, with the next value; a marker without a value stays as it is. The
// values are inserted whole: a "%@" inside a value is not filled again.
std::string NVFillText(std::string_view format, std::initializer_list<std::string_view> values);

// The localised text with every marker filled.
inline std::string NVLocalizedText(std::string_view english, std::initializer_list<std::string_view> values) {
    return NVFillText(NVLocalizedString(english), values);
}

}  // namespace nuv
