#pragma once

#include <memory>
#include <string>

#include "Lirvane/SmartCard/SmartCardCommandPort.h"
#include "Lirvane/SmartCard/SmartCardMetrics.h"

namespace nuv {

// The smart-card entry: a request's JSON text in, the answer's JSON text out,
// synchronously on the calling thread. Never fails; the empty text only when
// an answer cannot be written.
class NuvSmartCardWrapper final : public SmartCardCommandPort {
public:
    static NuvSmartCardWrapper& shared();

    explicit NuvSmartCardWrapper(std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper =
                                     SmartCardMetricsWrapper::shared());

    std::string executeCommand(const std::string& json) override;

private:
    std::string createErrorResponse();

    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper_;
};

}  // namespace nuv
