/*
 * Converts a property-list value to JSON by recursion. Each scalar kind maps straight to its JSON
 * counterpart, and arrays and dictionaries are converted item by item. If any item at any depth
 * cannot be converted, the whole result is nothing rather than a partial document.
 */
#include "Nuv Local Com Server/NUVPlistJson.h"

namespace nuv {

std::optional<nlohmann::json> plistToJson(const plist::Value& value) {
    if (const auto* text = value.string()) return nlohmann::json(*text);
    if (const auto* integer = value.integer()) return nlohmann::json(*integer);
    if (const auto* real = value.real()) return nlohmann::json(*real);
    if (const auto* boolean = value.boolean()) return nlohmann::json(*boolean);
    if (const auto* array = value.array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const plist::Value& item : *array) {
            auto converted = plistToJson(item);
            if (!converted) return std::nullopt;
            result.push_back(std::move(*converted));
        }
        return result;
    }
    if (const auto* dictionary = value.dictionary()) {
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, item] : *dictionary) {
            auto converted = plistToJson(item);
            if (!converted) return std::nullopt;
            result[key] = std::move(*converted);
        }
        return result;
    }
    // This is reached for any kind not tested above, such as the date or data the header names,
    // since JSON has no form for it.
    return std::nullopt;
}

}  // namespace nuv
