/*
 * Looks up translations of the installer's texts and fills their markers from left to right.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerTexts.h"

#include "Lirvane/LocalizedStrings.h"
#include "platform/Platform.h"

namespace nuv {

std::string NVLocalizedString(std::string_view english) {
    // Falls back to the English text when no table is registered or the table lacks that text.
    if (auto table = Platform::find<LocalizedStrings>())
        if (auto translated = table->localizedString(english)) return *translated;
    return std::string(english);
}

std::string NVFillText(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string text;
    text.reserve(format.size());
    auto next = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A '%' at the end, or a marker once the values run out, is copied as is: "%@ of %d" with
        // {"3"} gives "3 of %d".
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'd') &&
            next != values.end()) {
            text += *next++;
            // Skips the marker's second character so it is not copied.
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

}  // namespace nuv
