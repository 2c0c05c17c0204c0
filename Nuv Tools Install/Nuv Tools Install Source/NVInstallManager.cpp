#include "NVInstallManager.h"

#include "NVFileOps.h"

namespace nuv {

namespace {
std::unique_ptr<NVInstallManager>& sharedSlot() {
    static std::unique_ptr<NVInstallManager> instance;
    return instance;
}
}  // namespace

struct NVInstallManager::RunLock {};

NVInstallManager::NVInstallManager(Dependencies dependencies) : deps_(std::move(dependencies)) {}

NVInstallManager& NVInstallManager::sharedInstallManager() { return *sharedSlot(); }

void NVInstallManager::setSharedInstallManager(std::unique_ptr<NVInstallManager> manager) {
    sharedSlot() = std::move(manager);
}

NVRunOutcome NVInstallManager::installNuvEdit(const plist::Dictionary&) { return NVRunOutcome::Failed; }
NVRunOutcome NVInstallManager::updateNuvEdit(const plist::Dictionary&) { return NVRunOutcome::Failed; }
NVRunOutcome NVInstallManager::uninstallNuvEdit(const plist::Dictionary&) { return NVRunOutcome::Failed; }
void NVInstallManager::uninstallNuvEditWithError(Error*, bool) {}
void NVInstallManager::installNuvEdit(const plist::Dictionary&, Error*, bool) {}
void NVInstallManager::rollbackNuvEdit(const plist::Dictionary&, Error*) {}
void NVInstallManager::incrementProgress(double) {}
bool NVInstallManager::checkRunAllowed(Error*) const { return true; }

}  // namespace nuv
