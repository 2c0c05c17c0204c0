/*
 * Decodes a JSON request into one of four command objects and runs it against a smart-card core,
 * recording a timing metric for each run. decode requires an object at the top level and reads the
 * command name and an optional origin; for signHash it also reads three required members. A
 * decoded command creates its core lazily on the first execute. execute classes the JSON answer as
 * Success or Error by looking for an errorMessage member, and returns the answer unchanged.
 */
#include "Lirvane/SmartCard/NuvSmartCardCommand.h"

#include <chrono>

#include "Lirvane/SmartCard/SmartCardLogger.h"
#include "platform/Platform.h"

namespace nuv {

const std::string_view kSupportedAlgorithmsAnswer =
    R"({"algorithms":[)"
    R"({"hashAlgorithm":"SHA256","encryptionAlgorithm":"RSA","OID":"1.2.840.113549.1.1.11"},)"
    R"({"hashAlgorithm":"SHA384","encryptionAlgorithm":"RSA","OID":"1.2.840.113549.1.1.12"},)"
    R"({"hashAlgorithm":"SHA512","encryptionAlgorithm":"RSA","OID":"1.2.840.113549.1.1.13"},)"
    R"({"hashAlgorithm":"SHA256","encryptionAlgorithm":"ECDSA","OID":"1.2.840.10045.4.3.2"},)"
    R"({"hashAlgorithm":"SHA384","encryptionAlgorithm":"ECDSA","OID":"1.2.840.10045.4.3.3"},)"
    R"({"hashAlgorithm":"SHA512","encryptionAlgorithm":"ECDSA","OID":"1.2.840.10045.4.3.4"}]})";

// Needs no token access: the answer is the fixed list of six hash and key-type pairs.
std::string SupportedAlgorithmsCommand::execute(NuvSmartCardCore&) const {
    SC_LOG_INFO("SupportedAlgorithmsCommand: Executing");
    return std::string(kSupportedAlgorithmsAnswer);
}

std::string ListIdentitiesCommand::execute(NuvSmartCardCore& core) const {
    SC_LOG_INFO("ListIdentitiesCommand: Executing");
    // The core turns SmartCardFailure and other std::exception failures into an ErrorResponse, so
    // these come back as JSON text rather than as exceptions.
    return NuvSmartCardUtils::responseToJSON(*core.listIdentities());
}

std::string SignHashCommand::execute(NuvSmartCardCore& core) const {
    SC_LOG_INFO("SignHashCommand: Executing for identityID: {}, hashAlgorithm: {}", identityID, hashAlgorithm);
    return NuvSmartCardUtils::responseToJSON(*core.signHash(identityID, hash, hashAlgorithm));
}

std::string UnknownCommand::execute(NuvSmartCardCore&) const {
    SC_LOG_ERROR("UnknownCommand: Unsupported command type");
    // A command name that is not recognized still decodes and ends up here, answering with an
    // unknownCommand error.
    return NuvSmartCardUtils::responseToJSON(ErrorResponse(SmartCardError::unknownCommand));
}

namespace {

// A required text member: missing, null or another kind fails the decoding.
std::string requiredText(const nlohmann::json& object, const char* key) {
    // Failures use the library's own exception types: out_of_range 403 for a missing key and
    // type_error 302 for a value of the wrong kind. Callers can therefore catch
    // nlohmann::json::exception for every decode failure.
    auto found = object.find(key);
    if (found == object.end())
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    if (!found->is_string())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be string, but is ") + found->type_name() + " for key '" + key + "'", &object);
    return found->get<std::string>();
}

}  // namespace

NuvSmartCardCommand NuvSmartCardCommand::decode(std::string_view json) {
    // Parse errors from the depth-limited reader propagate unchanged as the decode failure.
    const nlohmann::json object = parseJsonWithDepthLimit(json);
    if (!object.is_object())
        throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + object.type_name(),
                                                 &object);
    const std::string name = requiredText(object, "command");
    // The site the server names; a member of another kind names none.
    std::optional<std::string> origin;
    // An origin that is not a string is ignored rather than rejected, so the command runs without
    // an origin.
    if (auto found = object.find("origin"); found != object.end() && found->is_string()) origin = found->get<std::string>();

    std::shared_ptr<const Command> command;
    if (name == "listIdentities") {
        command = std::make_shared<ListIdentitiesCommand>();
    } else if (name == "supportedAlgorithms") {
        command = std::make_shared<SupportedAlgorithmsCommand>();
    } else if (name == "signHash") {
        // Checked in this order, so a request missing several members reports identityID first.
        std::string identityID = requiredText(object, "identityID");
        std::string hashAlgorithm = requiredText(object, "hashAlgorithm");
        std::string hash = requiredText(object, "hash");
        command = std::make_shared<SignHashCommand>(std::move(identityID), std::move(hashAlgorithm), std::move(hash));
    } else {
        command = std::make_shared<UnknownCommand>();
    }
    // The tag constructor leaves the core unset, so decoding touches no platform services.
    return NuvSmartCardCommand(Decoded{}, std::move(command), std::move(origin));
}

NuvSmartCardCommand::NuvSmartCardCommand(Decoded, std::shared_ptr<const Command> command,
                                         std::optional<std::string> origin)
    : command_(std::move(command)), metricsWrapper_(SmartCardMetricsWrapper::shared()), origin_(std::move(origin)) {}

NuvSmartCardCommand::NuvSmartCardCommand(std::shared_ptr<const Command> command,
                                         std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper,
                                         std::optional<std::string> origin)
    : command_(std::move(command)), metricsWrapper_(std::move(metricsWrapper)), origin_(std::move(origin)) {
    // Unlike the decode path, this constructor builds the core at once, using the given metrics
    // wrapper and origin.
    nuvSmartCardCore_ = createNuvSmartCardCore(metricsWrapper_, origin_);
}

std::unique_ptr<NuvSmartCardCore> NuvSmartCardCommand::createNuvSmartCardCore(
    const std::shared_ptr<SmartCardMetricsWrapperProtocol>& metricsWrapper, const std::optional<std::string>& origin) {
    auto services = Platform::require<security::SmartCardPlatform>()->makeServices(origin);
    return std::make_unique<NuvSmartCardCore>(std::move(services), metricsWrapper);
}

std::optional<std::string> NuvSmartCardCommand::getErrorMessage(const std::string& answer) {
    nlohmann::json parsed;
    try {
        parsed = parseJsonWithDepthLimit(answer);
        // A top level that is a scalar is treated like text that does not parse: both count as an
        // error with a generic message.
        if (!parsed.is_object() && !parsed.is_array())
            throw nlohmann::json::type_error::create(302, "top level is neither an object nor an array", &parsed);
    } catch (const std::exception& e) {
        SC_LOG_ERROR("NuvSmartCardCommand: Failed to parse error message from result: {}", e.what());
        return "Command execution failed";
    }
    if (parsed.is_object())
        if (auto found = parsed.find("errorMessage"); found != parsed.end() && found->is_string())
            return found->get<std::string>();
    // An array, or an object without a string errorMessage, counts as success. For example,
    // {"errorMessage":"x"} gives Error with details x.
    return std::nullopt;
}

std::string NuvSmartCardCommand::execute() {
    const auto start = std::chrono::steady_clock::now();
    const std::string typeName = command_->typeName();
    SC_LOG_INFO("NuvSmartCardCommand: Executing {}", typeName);
    // Core creation falls inside the timed span, so the first run of a decoded command includes
    // platform setup in its elapsed time.
    if (!nuvSmartCardCore_) nuvSmartCardCore_ = createNuvSmartCardCore(metricsWrapper_, origin_);
    // An exception thrown here propagates and skips the metric below.
    std::string answer = command_->execute(*nuvSmartCardCore_);

    std::string result = "Success";
    std::string details;
    if (auto message = getErrorMessage(answer)) {
        SC_LOG_INFO("NuvSmartCardCommand: Command execution failed: {}", *message);
        result = "Error";
        details = *message;
    } else {
        SC_LOG_DEBUG("NuvSmartCardCommand: Command executed successfully");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The elapsed time is sent as a decimal string of whole milliseconds.
    metricsWrapper_->recordCommandMetric(typeName, result, details, std::to_string(elapsed.count()));
    return answer;
}

}  // namespace nuv
