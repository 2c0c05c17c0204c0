#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv {

// Small operations on texts and parsed JSON dictionaries that the cloud client
// uses everywhere: masking secrets before they are logged and type-checked
// reads.
class NUVUtils {
public:
    // Every UTF-16 code unit but the last `visibleLength` becomes one "*"; a
    // text not longer than that is returned unchanged. A surrogate pair the
    // cut would split is masked whole, so no half character is ever written.
    static std::string obfuscateWithVisibleLength(std::string_view text, std::size_t visibleLength);

    // The whole text is ASCII letters and digits (the empty text is).
    static bool isAlphaNumeric(std::string_view text);
    // The whole text is ASCII digits (the empty text is).
    static bool isUnsignedInteger(std::string_view text);

    // The value of `key` when it is a text; nothing when it is missing, of
    // another type, or the receiver is not a dictionary.
    static std::optional<std::string> readStringPropertyWithKey(const nlohmann::json& dictionary,
                                                                std::string_view key);
    // The value of `key` when it is a dictionary; nothing otherwise.
    static std::optional<nlohmann::json> readDictionaryPropertyWithKey(const nlohmann::json& dictionary,
                                                                       std::string_view key);
    // A copy in which every listed key whose value is a text holds the masked
    // text; other values, unlisted keys and nested dictionaries stay as they
    // are, and a listed key that is missing is not added.
    static nlohmann::json obfuscateStringPropertiesWithKeys(const nlohmann::json& dictionary,
                                                            const std::vector<std::string>& keys,
                                                            std::size_t visibleLength);
};

}  // namespace nuv
