/*
 * Runs the device check. It reads the machine's serial number, locks the semaphore, asks
 * restoreAndValidate which steps to take, applies those steps to the local preference domain, and
 * then unlocks. Failures do not throw; they are appended as short codes to errors_.
 * recordDelayedMetricsWithTelvoro later reports those codes together with whether an identifier
 * was created, replaced, or skipped because of a newer version. The static readers bypass the lock
 * and go straight to the preferences helper.
 */
#include "DeviceId/DeviceIdManager.h"

#include <cctype>

#include "DeviceId/DeviceIdLogger.h"
#include "DeviceId/DeviceIdMetrics.h"
#include "DeviceId/SemaphoreWrapper.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/SerialNumber.h"
#include "platform/Uuid.h"

namespace nuv {

namespace {

// The reports name this source file as the build recorded it.
constexpr const char* kFilePath = __FILE__;

// This is the serial-number reader registered with Platform, used when the constructor is given
// none.
std::shared_ptr<SerialNumber> platformSerialNumber() { return Platform::require<SerialNumber>(); }

// Strips leading and trailing ASCII whitespace; text made only of whitespace gives an empty
// string. Example: "  C02X\n" becomes "C02X".
std::string trimmed(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A random (version 4) UUID, lower case.
std::string randomUuid() {
    std::string text = newUuidString();
    // Lowercases byte by byte; the unsigned char cast keeps std::tolower defined for bytes above
    // 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Passes a null semaphore and no serial number, so the full constructor builds both itself.
DeviceIdManager::DeviceIdManager(std::shared_ptr<DeviceIdLogger> logger, bool runAsRoot)
    : DeviceIdManager(logger, runAsRoot, DeviceIdPreferencesHelper(), nullptr) {}

DeviceIdManager::DeviceIdManager(std::shared_ptr<DeviceIdLogger> logger, bool runAsRoot,
                                 DeviceIdPreferencesHelper preferencesHelper,
                                 std::unique_ptr<SemaphoreWrapper> semaphore,
                                 std::shared_ptr<SerialNumber> serialNumber)
    : logger_(std::move(logger)),
      runAsRoot_(runAsRoot),
      preferencesHelper_(preferencesHelper),
      serialNumber_(serialNumber ? std::move(serialNumber) : platformSerialNumber()) {
    // A semaphore whose initialize fails is dropped, leaving semaphore_ null. checkDevice then
    // records NoValidSemaphore, and shutdown returns early.
    if (!semaphore) semaphore = std::make_unique<SemaphoreWrapper>(logger_);
    if (semaphore->initialize()) semaphore_ = std::move(semaphore);
    NV_DEVICEID_LOG(*logger_, info, "init(logger:runAsRoot:preferencesHelper:semaphore:)",
                    "Create DeviceIdChecker");
}

DeviceIdManager::~DeviceIdManager() = default;

std::optional<std::string> DeviceIdManager::getMacSerialNumber() {
    constexpr const char* function = "getMacSerialNumber()";
    const SerialNumber::Reading reading = serialNumber_->readSerialNumber();
    switch (reading.status) {
        case SerialNumber::Status::NoPlatformDevice:
            NV_DEVICEID_LOG(*logger_, warn, function, "Did not find IOPlatformExpertDevice service");
            return std::nullopt;
        case SerialNumber::Status::NotReadable:
            NV_DEVICEID_LOG(*logger_, error, function, "Couldn't read serial number");
            return std::nullopt;
        case SerialNumber::Status::Found:
            break;
    }
    // The platform's bytes need not be UTF-8: they are made valid before
    // they are stored or compared, or the device data could never be encoded.
    return validUtf8Text(trimmed(reading.value));
}

void DeviceIdManager::checkDevice() {
    constexpr const char* function = "checkDevice()";
    // The serial number is read before locking, so it is read even when the check then stops for
    // lack of a lock. The version is currentVersion.
    const DeviceData current(DeviceData::currentVersion, getMacSerialNumber());
    if (!semaphore_) {
        NV_DEVICEID_LOG(*logger_, error, function, "No valid semaphore to lock on");
        errors_.push_back("NoValidSemaphore");
        return;
    }
    // A failed lock is recorded without a log line, and the method returns before any step or
    // unlock runs.
    if (!semaphore_->lock()) {
        errors_.push_back("NoSemaphoreLock");
        return;
    }
    // Steps run in the order given. In the older-version case, CLEAR_LOCAL_DATA runs before
    // REGENERATE_DEVICEDATA so that the freshly written "deviceData" survives the clear.
    for (Steps step : restoreAndValidate(current)) {
        switch (step) {
            case Steps::REGENERATE_DEVICEDATA:
                storeDeviceDataInProperties(current);
                break;
            case Steps::GENERATE_DEVICEID_AND_DEVICEDATA:
                // The identifier is generated even when storing the data failed and only an error
                // code was recorded.
                storeDeviceDataInProperties(current);
                generateNewDeviceId();
                break;
            case Steps::CLEAR_LOCAL_DATA:
                clearLocalProperties();
                break;
        }
    }
    semaphore_->unlock();
}

void DeviceIdManager::shutdown() {
    // Without an initialized semaphore, nothing is unlinked and nothing is logged.
    if (!semaphore_) return;
    NV_DEVICEID_LOG(*logger_, info, "shutdown()", "Shutdown");
    semaphore_->unlink();
}

// Reports every recorded error code first, then at most one outcome. A newer stored version
// suppresses the rest; otherwise a created identifier is reported as a change or as new. Example:
// a restored identifier "a" with mismatched data leads to GENERATE_DEVICEID_AND_DEVICEDATA, so
// DeviceIdChanged is reported with "a".
void DeviceIdManager::recordDelayedMetricsWithTelvoro(DeviceIdMetrics& telvoro) const {
    for (const std::string& error : errors_)
        telvoro.recordDeviceIdGeneratorErrorWithErrorInfo(error, kFilePath);
    if (newerVersionFound_) {
        telvoro.recordCheckSkippedNewerVersionFoundWithFilePath(kFilePath);
        return;
    }
    if (!createdDeviceId_) return;
    if (restoredDeviceId_)
        telvoro.recordDeviceIdChangedWithOldDeviceId(*restoredDeviceId_, kFilePath);
    else
        telvoro.recordNewDeviceIdCreatedWithFilePath(kFilePath);
}

// Reads the process-wide store directly, not the helper given to this instance.
std::optional<std::string> DeviceIdManager::getDeviceIdFromGlobalProperties() {
    return DeviceIdPreferencesHelper::storedGlobalDeviceId(Platform::preferences());
}

std::optional<std::string> DeviceIdManager::getDeviceIdFromLocalThenGlobalProperties() {
    return DeviceIdPreferencesHelper::storedDeviceId();
}

void DeviceIdManager::generateNewDeviceId() {
    NV_DEVICEID_LOG(*logger_, info, "generateNewDeviceId()", "Generating new DeviceId");
    // createdDeviceId_ is set before the write, and the write reports no failure, so metrics count
    // the identifier as created either way.
    createdDeviceId_ = randomUuid();
    preferencesHelper_.setLocalValue(DeviceIdPreferencesHelper::deviceIdKey, *createdDeviceId_);
}

void DeviceIdManager::storeDeviceDataInProperties(const DeviceData& deviceData) {
    constexpr const char* function = "storeDeviceDataInProperties(deviceData:)";
    std::optional<std::string> json;
    try {
        // There are two failure forms: a thrown error is recorded as "SavingData", and an empty
        // result as "BuildDeviceData".
        json = deviceData.serializeToJSON();
    } catch (const DeviceDataError& error) {
        NV_DEVICEID_LOG(*logger_, error, function, std::string("Encoding json failed: ") + error.what());
        errors_.push_back("SavingData");
        return;
    }
    if (!json) {
        NV_DEVICEID_LOG(*logger_, warn, function, "Could not write encoded JSON to string");
        errors_.push_back("BuildDeviceData");
        return;
    }
    preferencesHelper_.setLocalValue(DeviceIdPreferencesHelper::deviceDataKey, *json);
}

void DeviceIdManager::clearLocalProperties() {
    NV_DEVICEID_LOG(*logger_, info, "clearLocalProperties()", "Clearing local properties");
    // Only the local domain is cleared; global values are only read by this class.
    preferencesHelper_.setLocalValue(DeviceIdPreferencesHelper::deviceDataKey, std::nullopt);
    preferencesHelper_.setLocalValue(DeviceIdPreferencesHelper::deviceIdKey, std::nullopt);
}

}  // namespace nuv
