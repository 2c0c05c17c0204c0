#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"

#include "Lirvane/SmartCard/NuvSmartCardCommand.h"
#include "Lirvane/SmartCard/SmartCardLogger.h"
#include "platform/FileIO.h"

namespace nuv {

NuvSmartCardWrapper& NuvSmartCardWrapper::shared() {
    static NuvSmartCardWrapper instance;
    return instance;
}

NuvSmartCardWrapper::NuvSmartCardWrapper(std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper)
    : metricsWrapper_(std::move(metricsWrapper)) {
    SC_LOG_DEBUG("NuvSmartCardWrapper: Instance initialized");
}

std::string NuvSmartCardWrapper::executeCommand(const std::string& json) {
    SC_LOG_INFO("NuvSmartCardWrapper: Executing SmartCard command: {}", json);
    if (!isValidUtf8(json)) {
        SC_LOG_ERROR("NuvSmartCardWrapper: Failed to convert JSON string to data");
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "NuvSmartCardWrapper.executeCommand.JSONDataConversion",
            "Context: Failed to convert JSON string to data, Details: Failed to convert JSON string to data");
        return createErrorResponse();
    }
    std::shared_ptr<const Command> command;
    std::optional<std::string> origin;
    try {
        NuvSmartCardCommand decoded = NuvSmartCardCommand::decode(json);
        command = decoded.command();
        origin = decoded.origin();
    } catch (const std::exception& e) {
        const std::string message = std::string("Error decoding command: ") + e.what();
        SC_LOG_ERROR("NuvSmartCardWrapper: {}", message);
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "NuvSmartCardWrapper.executeCommand.JSONDecoding",
            "Context: Error decoding NuvSmartCardCommand from JSON, Details: " + message);
        return createErrorResponse();
    }
    try {
        return NuvSmartCardCommand(std::move(command), metricsWrapper_, std::move(origin)).execute();
    } catch (const std::exception& e) {
        // Nothing leaves the entry: a failure to reach the tokens at all is an unknown error.
        SC_LOG_ERROR("NuvSmartCardWrapper: {}", e.what());
        return NuvSmartCardUtils::responseToJSON(ErrorResponse(SmartCardError::unknownError));
    }
}

std::string NuvSmartCardWrapper::createErrorResponse() {
    SC_LOG_INFO("NuvSmartCardWrapper: Creating error response: {}", errorDescription(SmartCardError::parsingError));
    return NuvSmartCardUtils::responseToJSON(ErrorResponse(SmartCardError::parsingError));
}

}  // namespace nuv
