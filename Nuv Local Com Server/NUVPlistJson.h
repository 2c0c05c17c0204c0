#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/PropertyList.h"

namespace nuv {

// A property-list value as JSON: texts, numbers, booleans, arrays and
// dictionaries. Nothing when it holds a date or data, which JSON cannot carry.
std::optional<nlohmann::json> plistToJson(const plist::Value& value);

}  // namespace nuv
