/*
 * Reads the deployment's values from the bundle's Deployment.plist into a dictionary and answers
 * them by key, giving empty results instead of failing.
 */
#include "platform/Deployment.h"

#include "platform/Bundle.h"

namespace nuv {

Deployment Deployment::fromBundle(const Bundle& bundle) {
    // A bundle without a path yields an empty Deployment, on which every lookup answers empty.
    if (bundle.bundlePath().empty()) return Deployment();
    std::optional<plist::Value> root = plist::readFile(bundle.resourcesPath() / "Deployment.plist");
    // A file that is missing or unreadable, or whose root is not a dictionary, also gives the
    // empty Deployment.
    if (!root || !root->dictionary()) return Deployment();
    return Deployment(std::move(*root->dictionary()));
}

std::vector<std::string> Deployment::serviceDomainSuffixes() const {
    std::vector<std::string> suffixes;
    const plist::Value* value = plist::find(values_, "ServiceDomainSuffixes");
    if (!value || !value->array()) return suffixes;
    for (const plist::Value& item : *value->array()) {
        // Entries that are not text, or are empty text, are skipped.
        if (const std::string* text = item.string(); text && !text->empty()) suffixes.push_back(*text);
    }
    return suffixes;
}

std::string Deployment::string(std::string_view key) const {
    const plist::Value* value = plist::find(values_, key);
    if (!value || !value->string()) return {};
    return *value->string();
}

}  // namespace nuv
