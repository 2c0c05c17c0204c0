/*
 * Parses outside JSON with a depth cap and reports every failure as one corrupt-data error.
 */
#include "Lirvane/Autoupdate/ManifestJson.h"

#include <stdexcept>

namespace nuv {
namespace {

struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("nesting deeper than 64 arrays and objects") {}
};

}  // namespace

std::optional<nlohmann::json> parseManifestJson(std::string_view text, Error* error) {
    try {
        // The callback sees each array or object as it opens, at the depth of
        // its container (the outermost at 0), before anything inside is read.
        auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kManifestMaxDepth) {
                // Throwing stops the parse at once, and the catch below turns it into the error.
                // Example: the 64th nested array opens at depth 63 and passes; the 65th opens at
                // depth 64 and throws.
                throw TooDeep();
            }
            return true;
        };
        auto value = nlohmann::json::parse(text.begin(), text.end(), limit);
        // Bare scalars such as 3 or "x" parse as JSON but are refused here.
        if (!value.is_object() && !value.is_array()) {
            Error::report(error, Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
                                       "JSON text did not start with array or object"));
            return std::nullopt;
        }
        return value;
    } catch (const std::exception& e) {
        Error::report(error, Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
                                   std::string("The data couldn't be read because it isn't in the "
                                               "correct format: ") + e.what()));
        return std::nullopt;
    }
}

}  // namespace nuv
