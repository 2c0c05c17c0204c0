#pragma once

#include <memory>
#include <optional>

#include "platform/Bundle.h"
#include "platform/Deployment.h"

namespace nuv {

class Folders;
class Preferences;
class RunLoop;

// The process-wide registry of ports. main() fills it with the Linux adapters
// (installLinuxPlatform), each test with fakes or adapters of its choosing.
// It is filled before other threads start and read-only afterwards.
class Platform {
public:
    static Folders& folders();
    static Preferences& preferences();
    static RunLoop& runLoop();
    // The running program's bundle; an empty bundle when it has none.
    static const Bundle& mainBundle();
    static const Deployment& deployment();

    static bool hasRunLoop();

    static void setFolders(std::shared_ptr<Folders> folders);
    static void setPreferences(std::shared_ptr<Preferences> preferences);
    static void setRunLoop(std::shared_ptr<RunLoop> runLoop);
    // Also loads the deployment values from the bundle's resources.
    static void setMainBundle(Bundle bundle);
    static void setDeployment(Deployment deployment);

    // Empties the registry (tests).
    static void reset();
};

}  // namespace nuv
