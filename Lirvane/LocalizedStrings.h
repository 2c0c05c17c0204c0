#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The program's localised-strings table. The English texts are compiled into
// the code that asks for them; a table answers only the keys it translates.
// A program installs its table with Platform::set<LocalizedStrings>(); without
// one every text is its English default.
class LocalizedStrings {
public:
    virtual ~LocalizedStrings() = default;

    // The translation of `key`, or nothing when the table has no entry for it.
    virtual std::optional<std::string> localizedString(std::string_view key) const = 0;
};

}  // namespace nuv
