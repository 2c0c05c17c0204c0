#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// The parts of a locale identifier such as "en-GB" or "zh-Hans-CN"; a part the
// identifier lacks is empty.
struct LocaleComponents {
    std::string languageCode;  // "en" (lower case)
    std::string scriptCode;    // "Hans" (title case)
    std::string countryCode;   // "GB" (upper case), or a three-digit region
    friend bool operator==(const LocaleComponents&, const LocaleComponents&) = default;
};

// The user's preferred languages, most preferred first, as locale
// identifiers with "-" between their parts ("en-GB", "fr").
class PreferredLanguages {
public:
    virtual ~PreferredLanguages() = default;
    virtual std::vector<std::string> preferredLanguages() const = 0;
};

// Splits a locale identifier ("en-GB", "en_GB", "zh-Hans-CN") into its parts.
// Nothing when the text is not made of letters and digits separated by "-" or
// "_". A first part that is not two to eight letters is no language code.
std::optional<LocaleComponents> componentsFromLocaleIdentifier(std::string_view identifier);

// The port the program installed (Platform::set<PreferredLanguages>); the program ends,
// naming the port, when it installed none.
std::shared_ptr<PreferredLanguages> preferredLanguages();

}  // namespace nuv
