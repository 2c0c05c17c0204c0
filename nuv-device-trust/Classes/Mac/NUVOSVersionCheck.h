#pragma once

#include <memory>
#include <string_view>

#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"
#include "platform/OperatingSystem.h"

namespace nuv {

// "minimumOSVersion": passes when the system's version ("12.8") is at least
// the entry's "version" (text), compared in numeric order.
class NUV_DT_EXPORT NUVOSVersionCheck final : public NUVPostureCheckItem {
public:
    explicit NUVOSVersionCheck(std::shared_ptr<OperatingSystem> operatingSystem);

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;
    std::vector<std::string> requiredParameters() const override { return {"version"}; }
    bool osVersionAtLeast(const nlohmann::json& version, Error* error);

private:
    std::shared_ptr<OperatingSystem> operatingSystem_;
};

// Compares two texts in numeric order: runs of digits by their value (of any
// length), other characters by their code, a text before any longer text it
// begins. Negative, zero or positive.
int compareVersionTexts(std::string_view left, std::string_view right);

}  // namespace nuv
