#include "Lirvane/Utilities/NUVUtils.h"

#include <algorithm>

#include "platform/FileIO.h"

namespace nuv {
namespace {

// One character of a UTF-8 text: where its bytes lie and how many UTF-16 code
// units it takes. A byte that does not start a well-formed sequence stands
// alone as one unit, as its replacement character would.
struct Character {
    std::size_t offset;
    std::size_t units;
};

std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            out.push_back({at, 1});
            ++at;
        } else {
            // Only a four-byte sequence lies beyond the Basic Multilingual Plane and needs a
            // surrogate pair.
            out.push_back({at, length == 4 ? 2u : 1u});
            at += length;
        }
    }
    return out;
}

// With lettersToo false only digits pass. std::all_of answers true for an empty range.
bool wholeTextMatches(std::string_view text, bool lettersToo) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') ||
               (lettersToo && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
    });
}

}  // namespace

std::string NUVUtils::obfuscateWithVisibleLength(std::string_view text, std::size_t visibleLength) {
    const std::vector<Character> all = characters(text);
    std::size_t length = 0;
    for (const auto& c : all) length += c.units;
    // Units, not bytes, are compared: "é" takes 2 bytes but counts as 1.
    if (length <= visibleLength) return std::string(text);

    const std::size_t toMask = length - visibleLength;
    std::string out;
    std::size_t masked = 0;
    std::size_t next = 0;
    // For "ab😀c" (5 units) with visibleLength 2, 3 units must go: a and b give 2, then the pair
    // gives 4, so the result is "****c" with only 1 unit left visible.
    while (masked < toMask) {
        masked += all[next].units;  // a pair across the cut is masked whole
        ++next;
    }
    out.append(masked, '*');
    // With visibleLength 0 every character is masked and next equals all.size(), so nothing is
    // appended.
    if (next < all.size()) out.append(text.substr(all[next].offset));
    return out;
}

bool NUVUtils::isAlphaNumeric(std::string_view text) { return wholeTextMatches(text, true); }

bool NUVUtils::isUnsignedInteger(std::string_view text) { return wholeTextMatches(text, false); }

std::optional<std::string> NUVUtils::readStringPropertyWithKey(const nlohmann::json& dictionary,
                                                               std::string_view key) {
    if (!dictionary.is_object()) return std::nullopt;
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<nlohmann::json> NUVUtils::readDictionaryPropertyWithKey(const nlohmann::json& dictionary,
                                                                      std::string_view key) {
    if (!dictionary.is_object()) return std::nullopt;
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_object()) return std::nullopt;
    return *found;
}

nlohmann::json NUVUtils::obfuscateStringPropertiesWithKeys(const nlohmann::json& dictionary,
                                                           const std::vector<std::string>& keys,
                                                           std::size_t visibleLength) {
    // The input stays untouched, and a value that is not an object comes back as the copy.
    nlohmann::json copy = dictionary;
    if (!copy.is_object()) return copy;
    for (const auto& key : keys) {
        auto found = copy.find(key);
        if (found != copy.end() && found->is_string())
            *found = obfuscateWithVisibleLength(found->get_ref<const std::string&>(), visibleLength);
    }
    return copy;
}

}  // namespace nuv
