#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"
#include "platform/Error.h"

namespace nuv {

// Keys of the identity-parameters document and answer.
NUV_DT_EXPORT extern const char kIDParams[];            // "identity_params"
NUV_DT_EXPORT extern const char kMacSerialNumberKey[];  // "device_serial_number"
NUV_DT_EXPORT extern const char kDeviceIDKey[];         // "device_id"

// Check type name -> check object.
using NUVPostureCheckTable = std::map<std::string, std::shared_ptr<NUVPostureCheckItem>>;

// Where the identity parameters come from; by default NUVDeviceIDsInterface.
struct NUVIdentitySources {
    // The machine's serial number; none when it cannot be read.
    std::function<std::optional<std::string>()> serialNumber;
    // The stored device identifier; empty when none is stored.
    std::function<std::string()> deviceId;
};

// Answers posture-check documents: a list of checks for one platform, or a
// list of identity parameters. Nothing it does throws out of it: a failure
// while a document runs becomes the error answer. Documents given to one
// runner from several threads run one after the other.
class NUV_DT_EXPORT NUVPostureCheckRunner {
public:
    // Keeps the identifier and the table and hands the logger to NUVDTLogger.
    NUVPostureCheckRunner(std::string platformIdentifier, NUVPostureCheckTable postureChecks,
                          std::shared_ptr<NUVDTHostLogger> logger, NUVIdentitySources identitySources = {});
    ~NUVPostureCheckRunner();
    NUVPostureCheckRunner(const NUVPostureCheckRunner&) = delete;
    NUVPostureCheckRunner& operator=(const NUVPostureCheckRunner&) = delete;

    // The runner of the "mac" table, its checks' ports taken from the
    // Platform registry (an unset port ends the program: a fault of the
    // host's set-up). Null only when memory ran out.
    static std::unique_ptr<NUVPostureCheckRunner> macPostureCheckRunner(std::shared_ptr<NUVDTHostLogger> logger) noexcept;

    // JSON data in, JSON data out (compact; invalid UTF-8 replaced).
    std::string runPostureCheckFromDocument(std::string_view data) noexcept;
    // The same for UTF-8 text.
    std::string runPostureCheckFromDocumentString(const std::string& text) noexcept;

    // The two kinds of document, parsed.
    nlohmann::json runGetIdentityParametersFromDictionary(const nlohmann::json& document);
    nlohmann::json runDeviceTrustCheckFromDictionary(const nlohmann::json& document);
    // The error answer for `text`, written as JSON.
    std::string errorResult(const std::string& text);
    // Runs one entry: the check of `checkType` over `checkParams`.
    bool runCheck(const nlohmann::json& checkType, const nlohmann::json& checkParams, Error* error);
    // The monotonic clock in seconds.
    static double getTimestamp();

    const std::string& platformIdentifier() const { return platformIdentifier_; }
    const NUVPostureCheckTable& postureChecks() const { return postureChecks_; }

private:
    std::string platformIdentifier_;
    NUVPostureCheckTable postureChecks_;
    NUVIdentitySources identitySources_;
    std::mutex documentMutex_;
};

// How the "mac" table is made: type name -> a factory of its check, which
// takes the check's ports from the Platform registry.
using NUVPostureCheckFactory = std::function<std::shared_ptr<NUVPostureCheckItem>()>;
using NUVPostureCheckFactories = std::map<std::string, NUVPostureCheckFactory>;

// Each group of checks adds its factories. The system-state checks
// ("localFirewall", "fullDiskEncryption", "minimumOSVersion"):
void addSystemStateCheckFactories(NUVPostureCheckFactories& factories);
// "certificatePresent", "perDeviceCertificatePresent":
void addCertificateCheckFactories(NUVPostureCheckFactories& factories);
// "anyProcessRunning", "joinedToDomain":
void addProcessAndDomainCheckFactories(NUVPostureCheckFactories& factories);
// All of them: the "mac" table's factories.
NUVPostureCheckFactories macPostureCheckFactories();

}  // namespace nuv
