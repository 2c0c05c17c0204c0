#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"
#include "platform/ChildProcesses.h"

namespace nuv {

// "joinedToDomain": the machine is joined to a directory domain that matches
// one of the wildcard "names". The domain comes from realmd (`realm list`),
// else from SSSD's configuration.
class NUV_DT_EXPORT NUVDomainCheck final : public NUVPostureCheckItem {
public:
    // `root`: the folder `etc/sssd/sssd.conf` is read under; `realm`: the
    // realmd tool, by its absolute path.
    NUVDomainCheck(std::shared_ptr<ChildProcesses> children, std::filesystem::path root = "/",
                   std::filesystem::path realm = "/usr/sbin/realm");

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;
    std::vector<std::string> requiredParameters() const override { return {"names"}; }

    // The machine's domain; none with the reason in `error` (when a source
    // failed and none answered) or without one (not joined).
    std::optional<std::string> computerDomainError(Error* error);

private:
    std::shared_ptr<ChildProcesses> children_;
    std::filesystem::path root_;
    std::filesystem::path realm_;
};

}  // namespace nuv
