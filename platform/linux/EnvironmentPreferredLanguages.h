#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/PreferredLanguages.h"

namespace nuv {

// The preferred languages from the locale environment: the entries of
// LANGUAGE in order; without any, the first set one of LC_ALL, LC_MESSAGES and
// LANG. A POSIX locale name "ll_CC.codeset@modifier" becomes "ll-CC"; "C",
// "POSIX" and "C.UTF-8" count as English with no region ("en"). The
// environment is read at each call.
class EnvironmentPreferredLanguages final : public PreferredLanguages {
public:
    using Environment = std::function<std::optional<std::string>(const std::string&)>;

    EnvironmentPreferredLanguages();  // the process's environment
    explicit EnvironmentPreferredLanguages(Environment env);

    std::vector<std::string> preferredLanguages() const override;

private:
    Environment env_;
};

// "en_GB.UTF-8" -> "en-GB", "C.UTF-8" -> "en"; empty for an empty name.
std::string languageIdentifierFromLocaleName(std::string_view name);

}  // namespace nuv
