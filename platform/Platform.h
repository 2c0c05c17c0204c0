#pragma once

#include <memory>
#include <optional>
#include <typeindex>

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
    // Each accessor ends the program, naming the port, when the program's
    // entry never installed it.
    static Folders& folders();
    static Preferences& preferences();
    static RunLoop& runLoop();
    // The running program's bundle; an empty bundle when it has none.
    static const Bundle& mainBundle();
    static const Deployment& deployment();

    static bool hasFolders();
    static bool hasPreferences();
    static bool hasRunLoop();

    static void setFolders(std::shared_ptr<Folders> folders);
    static void setPreferences(std::shared_ptr<Preferences> preferences);
    static void setRunLoop(std::shared_ptr<RunLoop> runLoop);
    // Also loads the deployment values from the bundle's resources.
    static void setMainBundle(Bundle bundle);
    static void setDeployment(Deployment deployment);

    // Any other port, by its type: Platform::set<Keychain>(adapter), then
    // Platform::get<Keychain>(). get() ends the program when the port was never
    // installed, a fault of the program's set-up; find() returns null instead.
    template <class Port>
    static Port& get() {
        return *static_cast<Port*>(getPort(typeid(Port)));
    }
    template <class Port>
    static std::shared_ptr<Port> find() {
        return std::static_pointer_cast<Port>(findPort(typeid(Port)));
    }
    // The port itself, for callers that keep it; like get(), ends the program
    // when it was never installed.
    template <class Port>
    static std::shared_ptr<Port> require() {
        return std::static_pointer_cast<Port>(requirePort(typeid(Port)));
    }
    template <class Port>
    static void set(std::shared_ptr<Port> port) {
        setPort(typeid(Port), std::move(port));
    }

    // Empties the registry (tests).
    static void reset();

private:
    static void* getPort(std::type_index type);
    static std::shared_ptr<void> requirePort(std::type_index type);
    static std::shared_ptr<void> findPort(std::type_index type);
    static void setPort(std::type_index type, std::shared_ptr<void> port);
};

}  // namespace nuv
