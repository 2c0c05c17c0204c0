/*
 * Turns one posture-check document into one JSON answer. runPostureCheckFromDocument holds
 * documentMutex_ and parses the text. It sends an object with "identity_params" to
 * runGetIdentityParametersFromDictionary and any other object to
 * runDeviceTrustCheckFromDictionary. The check path passes each entry of the platform's list to
 * runCheck, which finds the check, tests its required members and calls it; a DocumentScope lets
 * the checks of one document share one NUVDocumentSources. Exceptions are caught at the top and
 * become an {"error": ...} answer.
 */
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"

#include <chrono>
#include <exception>

#include "common/OutsideJson.h"
#include "nuv-device-trust/Classes/Mac/NUVDeviceIDsInterface.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

namespace nuv {

const char kIDParams[] = "identity_params";
const char kMacSerialNumberKey[] = "device_serial_number";
const char kDeviceIDKey[] = "device_id";

namespace {

using Json = nlohmann::json;

// The answer's text: compact, with any invalid UTF-8 replaced (the bus
// carries only valid text).
std::string writeAnswer(const Json& answer) {
    // Indent -1 writes compact text; the replace handler puts U+FFFD for invalid UTF-8 in strings
    // instead of throwing.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value as a log line shows it.
std::string logText(const Json& value) {
    // A failing dump must not stop a run for a log line, so it shows as "?".
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "?";
    }
}

// A value where a message names it: text as it is, other values as JSON,
// nothing as "(null)".
std::string messageText(const Json* value) {
    // runCheck passes null for a missing or JSON-null type, so both print as "(null)".
    if (!value) return "(null)";
    if (value->is_string()) return value->get<std::string>();
    return logText(*value);
}

// Only bytes A to Z change: "Device_ID" becomes "device_id", while bytes of multi-byte UTF-8
// characters pass untouched.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Hands the checks the sources of one document and takes them back after.
class DocumentScope {
public:
    // One set per scope goes to every non-null check, so a source one check reads is reused by
    // later checks of the same document.
    explicit DocumentScope(const NUVPostureCheckTable& checks) : checks_(checks) {
        auto sources = std::make_shared<NUVDocumentSources>();
        for (const auto& [type, check] : checks_)
            if (check) check->setDocumentSources(sources);
    }
    // Runs also when a check throws, so no check keeps a finished document's sources.
    ~DocumentScope() {
        for (const auto& [type, check] : checks_)
            if (check) check->setDocumentSources(nullptr);
    }
    // A copy's destructor would clear the checks' sources while the document still runs.
    DocumentScope(const DocumentScope&) = delete;
    DocumentScope& operator=(const DocumentScope&) = delete;

private:
    const NUVPostureCheckTable& checks_;
};

constexpr const char* kNotJsonText = "The data couldn't be read because it isn't in the correct format.";

}  // namespace

NUVPostureCheckRunner::NUVPostureCheckRunner(std::string platformIdentifier, NUVPostureCheckTable postureChecks,
                                             std::shared_ptr<NUVDTHostLogger> logger,
                                             NUVIdentitySources identitySources)
    : platformIdentifier_(std::move(platformIdentifier)),
      postureChecks_(std::move(postureChecks)),
      identitySources_(std::move(identitySources)) {
    // Unset sources fall back to the device-ID functions, so an identity document never calls an
    // empty std::function.
    if (!identitySources_.serialNumber) identitySources_.serialNumber = &NUVDeviceIDsInterface::getMacSerialNumber;
    if (!identitySources_.deviceId) identitySources_.deviceId = &NUVDeviceIDsInterface::getMacDeviceID;
    // setLogger is a static call: the logger is held by NUVDTLogger, not by this runner.
    NUVDTLogger::setLogger(std::move(logger));
}

NUVPostureCheckRunner::~NUVPostureCheckRunner() = default;

std::unique_ptr<NUVPostureCheckRunner> NUVPostureCheckRunner::macPostureCheckRunner(
    std::shared_ptr<NUVDTHostLogger> logger) noexcept {
    try {
        NUVPostureCheckTable table;
        // A name with an empty factory gets no table entry and is answered as an unknown check
        // type.
        for (auto& [type, make] : macPostureCheckFactories())
            if (make) table.emplace(type, make());
        return std::make_unique<NUVPostureCheckRunner>("mac", std::move(table), std::move(logger));
    } catch (...) {
        return nullptr;
    }
}

NUVPostureCheckFactories macPostureCheckFactories() {
    NUVPostureCheckFactories factories;
    addSystemStateCheckFactories(factories);
    addCertificateCheckFactories(factories);
    addProcessAndDomainCheckFactories(factories);
    return factories;
}

std::string NUVPostureCheckRunner::runPostureCheckFromDocumentString(const std::string& text) noexcept {
    return runPostureCheckFromDocument(text);
}

std::string NUVPostureCheckRunner::runPostureCheckFromDocument(std::string_view data) noexcept {
    try {
        // Held from parsing to the written answer, so a second thread's document waits, and the
        // checks' sources are never set by two documents at once.
        std::lock_guard lock(documentMutex_);
        // Deeper than 64 levels, not JSON or not UTF-8: the same answer. The
        // depth is refused while reading, so no deep tree is ever built.
        std::optional<Json> document = parseOutsideJson(data);
        if (!document) return errorResult(kNotJsonText);
        if (!document->is_object()) return errorResult("The document is not a JSON object.");
        // The key's presence alone picks the path: {"identity_params": 1, "mac": [...]} runs no
        // checks and answers the error for a non-array list.
        Json answer = document->contains(kIDParams) ? runGetIdentityParametersFromDictionary(*document)
                                                    : runDeviceTrustCheckFromDictionary(*document);
        return writeAnswer(answer);
    } catch (const std::exception& e) {
        // Building the error answer may itself throw; then the fixed answer below is returned.
        try {
            return errorResult(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            return errorResult("The document could not be run.");
        } catch (...) {
        }
    }
    // Written without the JSON library, as the last answer when no other could be built.
    return R"({"error":"The document could not be run."})";
}

std::string NUVPostureCheckRunner::errorResult(const std::string& text) {
    NUVDT_LOG(3, "Error: {}", text);
    return writeAnswer(Json{{"error", text}});
}

Json NUVPostureCheckRunner::runDeviceTrustCheckFromDictionary(const Json& document) {
    NUVDT_LOG(1, "Input JSON {}", logText(document));
    Json checks = Json::array();
    Json details = Json::array();
    double totalMs = 0;
    // Starts true, so a document without the platform's list, or with an empty one, passes with no
    // checks.
    bool pass = true;

    const auto list = document.find(platformIdentifier_);
    // A missing list is allowed; a list of another type throws, and the caller turns the message
    // into the error answer.
    if (list != document.end() && !list->is_array())
        throw std::runtime_error("The check list \"" + platformIdentifier_ + "\" is not an array.");

    if (list != document.end()) {
        // One scope spans the whole list; the sources are dropped after the last entry.
        DocumentScope scope(postureChecks_);
        for (const Json& entry : *list) {
            Json answer;
            Json detail = Json::object();
            double durationMs = 0;
            // A non-object entry still gets an answer and a detail with total_ms 0, keeping
            // "checks" and "details" index-aligned with the list, and it fails the document.
            if (!entry.is_object()) {
                const std::string text = "Posture check entry is not a JSON object.";
                NUVDT_LOG(3, "Error: {}", text);
                answer = Json{{"error", text}};
                pass = false;
            } else {
                // The answer echoes the entry's own members, with the verdict added.
                answer = entry;
                const auto type = entry.find("type");
                Error error;
                const double start = getTimestamp();
                // A missing "type" is passed as JSON null, which runCheck reports as an unknown
                // type.
                const bool passed = runCheck(type != entry.end() ? *type : Json(), entry, &error);
                // Seconds to milliseconds: a start of 12.0005 and an end of 12.0030 give 2.5.
                durationMs = (getTimestamp() - start) * 1000.0;
                // The verdict replaces what the entry carried under either
                // name, so that no answer shows both.
                answer.erase("pass");
                answer.erase("error");
                // An error outweighs the returned value: the entry gets "error" and no "pass", and
                // the document fails even when the check returned true.
                if (hasPostureCheckError(&error)) {
                    answer["error"] = postureCheckErrorText(error);
                    pass = false;
                } else {
                    answer["pass"] = passed;
                    // One failure keeps pass false for the rest of the list.
                    pass = pass && passed;
                }
                // Copied as given, so a non-string type appears in the detail too.
                if (type != entry.end()) detail["type"] = *type;
            }
            detail["total_ms"] = durationMs;
            checks.push_back(std::move(answer));
            details.push_back(Json{{"check", std::move(detail)}});
            totalMs += durationMs;
        }
    }

    Json result{{"checks", std::move(checks)},
                {"pass", pass},
                {"metrics", Json{{"total_ms", totalMs}, {"details", std::move(details)}}}};
    NUVDT_LOG(1, "Output JSON {}", logText(result));
    return result;
}

bool NUVPostureCheckRunner::runCheck(const Json& checkType, const Json& checkParams, Error* error) {
    NUVDT_LOG(1, "Starting check with checkType: {} and params: {}", messageText(checkType.is_null() ? nullptr : &checkType),
              logText(checkParams));
    // A type that is not a string, such as 5, finds no check; the message then shows it as JSON:
    // "Unknown posture check type: 5.".
    const std::string* typeName = checkType.is_string() ? checkType.get_ptr<const std::string*>() : nullptr;
    const auto found = typeName ? postureChecks_.find(*typeName) : postureChecks_.end();
    // A table entry holding a null check counts as unknown too.
    if (found == postureChecks_.end() || !found->second) {
        SetVodavivAvezeDaror(error, kNUVErrorUnknownCheckType,
                             "Unknown posture check type: " + messageText(checkType.is_null() ? nullptr : &checkType) +
                                 ".");
        return false;
    }
    // Only the first missing member is reported; typeName is set here, since the check was found
    // by it, and a non-object checkParams fails on the first name.
    for (const std::string& name : found->second->requiredParameters()) {
        if (!checkParams.is_object() || !checkParams.contains(name)) {
            SetVodavivAvezeDaror(error, kNUVErrorMissingParameter,
                                 "Required parameter \"" + name + "\" missing from check type \"" + *typeName +
                                     "\".");
            return false;
        }
    }
    return found->second->runCheckWithParameters(checkParams, error);
}

Json NUVPostureCheckRunner::runGetIdentityParametersFromDictionary(const Json& document) {
    NUVDT_LOG(1, "Input JSON with parameters: {}", logText(document));
    const auto names = document.find(kIDParams);
    // Reached only on a direct call: runPostureCheckFromDocument takes this path only when the key
    // is present.
    if (names == document.end()) {
        NUVDT_LOG(3, "Input JSON is empty");
        return Json::object();
    }
    if (!names->is_array()) throw std::runtime_error("\"identity_params\" is not an array.");

    Json parameters = Json::object();
    const double start = getTimestamp();
    // Each source is read at most once, however often the document names it.
    std::optional<std::optional<std::string>> serialNumber;
    std::optional<std::string> deviceId;
    for (const Json& name : *names) {
        // Names that are not strings, or name no known parameter, are skipped without an error.
        if (!name.is_string()) continue;
        const std::string lower = asciiLower(name.get<std::string>());
        if (lower == kMacSerialNumberKey) {
            if (!serialNumber) serialNumber = identitySources_.serialNumber();
            // An unreadable serial number leaves its key out of the answer.
            if (*serialNumber) parameters[kMacSerialNumberKey] = **serialNumber;
        } else if (lower == kDeviceIDKey) {
            if (!deviceId) deviceId = identitySources_.deviceId();
            // The device identifier is always written, empty when none is stored.
            parameters[kDeviceIDKey] = *deviceId;
        }
    }
    // Times only the source reads, not the parsing before them.
    const double totalMs = (getTimestamp() - start) * 1000.0;
    return Json{{kIDParams, std::move(parameters)}, {"metrics", Json{{"total_ms", totalMs}}}};
}

double NUVPostureCheckRunner::getTimestamp() {
    // The steady clock does not go back when the wall clock is set, and its epoch is arbitrary, so
    // only differences mean anything.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e9;
}

}  // namespace nuv
