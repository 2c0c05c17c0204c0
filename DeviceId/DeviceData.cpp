/*
 * Encodes device data as compact JSON and decodes it back. Any parse or encoding exception from
 * the JSON library becomes a DeviceDataError carrying the library's text. Decoding needs a JSON
 * object with a "version" that readVersion accepts; "serialNumber" may be left out, and other keys
 * are ignored. Encoding can also give no text at all when the produced bytes fail the UTF-8 check.
 */
#include "DeviceId/DeviceData.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/FileIO.h"

namespace nuv {

namespace {

// Accepts a JSON integer within the int64 range, or a float with no fraction part; anything else
// throws. Example: 2 and 2.0 both give 2, while 2.5 and "2" throw. An unsigned 2^63 throws instead
// of wrapping to a negative number.
std::int64_t readVersion(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DeviceDataError("\"version\" does not fit a 64-bit integer");
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction part still reads as an integer.
        const double number = value.get<double>();
        // The 9.2e18 bound keeps the value under int64's maximum of about 9.22e18, because
        // converting a larger double to int64 is undefined.
        if (std::trunc(number) == number && std::fabs(number) < 9.2e18)
            return static_cast<std::int64_t>(number);
    }
    throw DeviceDataError("\"version\" is not an integer");
}

}  // namespace

std::optional<std::string> DeviceData::serializeToJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["version"] = version;
    // An absent serial number leaves the key out rather than writing null; fromJSON treats both
    // forms the same way.
    if (serialNumber) json["serialNumber"] = *serialNumber;
    std::string text;
    try {
        // dump throws when a string holds bytes that are not UTF-8, so that failure surfaces here
        // as DeviceDataError.
        text = json.dump();
    } catch (const nlohmann::json::exception& error) {
        throw DeviceDataError(error.what());
    }
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

DeviceData DeviceData::fromJSON(const std::string& text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw DeviceDataError(error.what());
    }
    if (!json.is_object()) throw DeviceDataError("device data are not a JSON object");
    const auto version = json.find("version");
    if (version == json.end()) throw DeviceDataError("device data lack \"version\"");
    // The version is checked first, so a bad version throws even when "serialNumber" is fine.
    DeviceData data(readVersion(*version));
    const auto serial = json.find("serialNumber");
    if (serial != json.end() && !serial->is_null()) {
        if (!serial->is_string()) throw DeviceDataError("\"serialNumber\" is not a string");
        data.serialNumber = serial->get<std::string>();
    }
    return data;
}

}  // namespace nuv
