// Starting and stopping the metrics library for the program, and the FedRAMP
// switch.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsLibraryWrapper.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsLogHelper.h"
#include "logging/Log.h"
#include "metrics/NuvToolsMetricsConfig.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {
namespace {

constexpr const char* kApplicationName = "Nuv Tools Mac dmg";
constexpr const char* kMetricsDatabaseName = "NuvTools_Metrics.db";
constexpr const char* kMetricCollectionPath = "/index.php?rm=nuv_gen204_sync_record";

struct MakerSlot {
    std::mutex mutex;
    NuvToolsMetricsImpl::MetricsWrapperMaker maker;
};

MakerSlot& makerSlot() {
    static MakerSlot* slot = new MakerSlot;  // lives until the process ends
    return *slot;
}

std::shared_ptr<NuvToolsMetricsLibraryWrapper> makeWrapper() {
    auto& slot = makerSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.maker) return slot.maker();
    return std::make_shared<NuvToolsMetricsWrapperImpl>();
}

}  // namespace

void NuvToolsMetricsImpl::setMetricsWrapperMaker(MetricsWrapperMaker maker) {
    auto& slot = makerSlot();
    std::lock_guard lock(slot.mutex);
    slot.maker = std::move(maker);
}

void NuvToolsMetricsImpl::initMetricsLibrary(const std::optional<std::string>& deviceId) {
    const auto folder = metricsFolderPath();
    const auto dataPath = folder / kMetricsDatabaseName;
    if (!metricsFolderExists()) return;
    // The store, its journals, the metadata and the locks are the user's
    // alone: what an earlier version left open is tightened, and the store
    // is made 0600 before the collector opens it (its journals take its mode).
    restrictTreeToOwner(folder);
    if (const int store = ::open(dataPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                                 0600);
        store >= 0)
        ::close(store);

    NuvToolsMetricsConfig config;
    config.setDeviceID(deviceId);
    config.setApplicationID(kApplicationName);
    config.setApplicationName(kApplicationName);
    config.setApplicationVersion(Platform::mainBundle().version());
    config.setMetricCollectionURL("https://" + Platform::deployment().metricsEndpointHost() +
                                  kMetricCollectionPath);
    config.setMetricDataPath(dataPath.string());
    config.setPostIntervalInSeconds(600);
    config.setInitialPostDelaySeconds(0);
    config.setPostMaxRecords(0);
    // The database is bounded: the oldest records go beyond this many (and
    // beyond the collector's own cap in bytes), and the collector logs how
    // many it dropped.
    config.setDbMaxRecords(5000);
    config.setLogHelper(std::make_shared<NuvToolsMetricsLogHelper>());
    config.setMetricsFolderPath(folder.string());

    auto wrapper = makeWrapper();
    setLibraryWrapper(wrapper);
    setMetricsWrapper(wrapper);
    wrapper->InitializeMetricsWithConfig(config);
}

void NuvToolsMetricsImpl::initMetricsLibraryWithoutDeviceId() {
    initMetricsLibrary(std::nullopt);
}

void NuvToolsMetricsImpl::shutdown() {
    if (auto wrapper = libraryWrapper()) wrapper->Shutdown();
}

bool NuvToolsMetricsImpl::getFedRampMode() {
    // A value the program's own defaults hold wins over the group's suite.
    const UserDefaults standard = UserDefaults::standard();
    const UserDefaults suite = UserDefaults::suite(kNuvToolsGroupSuite);
    bool fedRampMode = false;
    if (standard.string("fedRampMode"))
        fedRampMode = standard.boolean("fedRampMode");
    else if (suite.string("fedRampMode"))
        fedRampMode = suite.boolean("fedRampMode");
    NV_LOG_DEBUG("[NuvToolsMetricsImpl getFedRampMode] - fedRampMode: {}", fedRampMode ? "true" : "false");
    return fedRampMode;
}

}  // namespace nuv
