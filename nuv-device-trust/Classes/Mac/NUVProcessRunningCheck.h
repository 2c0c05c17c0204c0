#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"
#include "platform/CodeSigning.h"
#include "platform/ProcessList.h"

namespace nuv {

// "anyProcessRunning": one of the listed processes runs, optionally signed
// with a certificate of a given organisational unit. The unit of a process is
// read only from code whose signature the code-signing port validates against
// the deployment's anchor: anyone can make a certificate naming any unit.
class NUV_DT_EXPORT NUVProcessRunningCheck final : public NUVPostureCheckItem {
public:
    NUVProcessRunningCheck(std::shared_ptr<ProcessList> processes, std::shared_ptr<CodeSigning> codeSigning);

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;
    std::vector<std::string> requiredParameters() const override { return {"processes"}; }

    // The processes whose name ends with `name`, without regard to letter case.
    static std::vector<const ListedProcess*> processesWithName(const std::vector<ListedProcess>& processes,
                                                              const std::string& name);

private:
    std::optional<std::string> signingCertSubjectOUForProcess(const ListedProcess& process);

    std::shared_ptr<ProcessList> processes_;
    std::shared_ptr<CodeSigning> codeSigning_;
};

}  // namespace nuv
