/*
 * Turns locale environment variables into language identifiers. languageIdentifierFromLocaleName
 * strips a locale name down to its language and region. preferredLanguages feeds it each
 * colon-separated LANGUAGE entry, and turns to LC_ALL, LC_MESSAGES and LANG only when LANGUAGE
 * yields nothing.
 */
#include "platform/linux/EnvironmentPreferredLanguages.h"

#include <algorithm>
#include <cstdlib>

namespace nuv {

std::string languageIdentifierFromLocaleName(std::string_view name) {
    // Drop the modifier, then the codeset.
    name = name.substr(0, name.find('@'));
    // Example: "de_AT.UTF-8@euro" loses "@euro", then ".UTF-8", leaving "de_AT", which becomes
    // "de-AT".
    name = name.substr(0, name.find('.'));
    if (name == "C" || name == "POSIX") return "en";
    std::string identifier(name);
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    return identifier;
}

EnvironmentPreferredLanguages::EnvironmentPreferredLanguages()
    : env_([](const std::string& name) -> std::optional<std::string> {
          // getenv is safe to call alongside other readers; nothing here sets variables.
          if (const char* v = std::getenv(name.c_str())) return std::string(v);
          return std::nullopt;
      }) {}

EnvironmentPreferredLanguages::EnvironmentPreferredLanguages(Environment env)
    : env_(std::move(env)) {}

std::vector<std::string> EnvironmentPreferredLanguages::preferredLanguages() const {
    std::vector<std::string> languages;
    if (auto list = env_("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            auto identifier = languageIdentifierFromLocaleName(rest.substr(0, colon));
            // Empty entries are skipped, so "fr_FR::de" yields {"fr-FR", "de"}.
            if (!identifier.empty()) languages.push_back(std::move(identifier));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (!languages.empty()) return languages;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An empty variable falls through to the next one, as does a value that reduces to an
        // empty identifier, such as ".UTF-8".
        if (auto value = env_(variable); value && !value->empty()) {
            auto identifier = languageIdentifierFromLocaleName(*value);
            if (!identifier.empty()) return {std::move(identifier)};
        }
    }
    return languages;
}

}  // namespace nuv
