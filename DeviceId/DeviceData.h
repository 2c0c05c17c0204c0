#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace nuv {

// Why device data could not be encoded or decoded; carries the coder's text.
class DeviceDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device data an identifier was made for: a version and the machine's
// serial number. Stored as compact JSON {"version":1,"serialNumber":"..."}.
struct DeviceData {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    std::optional<std::string> serialNumber;

    DeviceData() = default;
    DeviceData(std::int64_t version_, std::optional<std::string> serialNumber_ = std::nullopt)
        : version(version_), serialNumber(std::move(serialNumber_)) {}

    // The JSON text; throws DeviceDataError when encoding fails, gives nothing
    // when the encoded bytes are not UTF-8 text.
    std::optional<std::string> serializeToJSON() const;

    // Throws DeviceDataError for text that is not JSON, lacks "version", or holds
    // a value of the wrong type. A missing or null "serialNumber" is absent.
    static DeviceData fromJSON(const std::string& json);

    // Equal when the serial numbers are; the version takes no part.
    friend bool operator==(const DeviceData& a, const DeviceData& b) {
        return a.serialNumber == b.serialNumber;
    }
};

}  // namespace nuv
