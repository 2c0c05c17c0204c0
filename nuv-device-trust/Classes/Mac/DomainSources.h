#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The domain of `realm list`: the "domain-name" of the first realm whose
// "configured" is not "no" (the realm's own name when it gives no domain
// name); none when no realm is joined.
std::optional<std::string> domainFromRealmList(std::string_view output);

// The domain SSSD serves from its configuration: the first of the [sssd]
// section's "domains" whose [domain/<name>] section has id_provider "ad" or
// "ipa", as its ad_domain or ipa_domain, else the name itself.
std::optional<std::string> domainFromSssdConfiguration(std::string_view text);

}  // namespace nuv
