/*
 * Fills in the services a caller left empty with the process's shared singletons and Common's HTTP
 * client, so each cloud client runs either on injected test doubles or on the process's own.
 */
#include "Lirvane/Nuv API/NUVCloudServices.h"

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "Lirvane/Shell/NUVUserNotifications.h"

namespace nuv {

// Works on a copy, so the caller's struct keeps its empty members; any member already set, a
// test's among them, is kept as given.
NUVCloudServices NUVCloudServices::resolved() const {
    NUVCloudServices services = *this;
    if (!services.config) services.config = NUVAppConfig::sharedInstance();
    if (!services.localFileOps) services.localFileOps = &NUVLocalFileOperations::sharedInstance();
    if (!services.httpClient) services.httpClient = Common::httpClient();
    if (!services.transfers) services.transfers = &NUVDataTransfers::sharedInstance();
    if (!services.notifications) services.notifications = &NUVUserNotifications::sharedInstance();
    return services;
}

}  // namespace nuv
