/*
 * Holds the process-wide registry behind Platform: three named ports, the main bundle with its
 * deployment values, and other ports keyed by type as type-erased shared pointers, all behind one
 * mutex. Setters store values, and accessors return them or end the program with the port's name.
 * The header's templates cast the stored pointers back to their port type. Installing a null port
 * by type removes it, and reset empties everything.
 */
#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <string>
#include <mutex>
#include <unordered_map>

#include "platform/Folders.h"
#include "platform/Preferences.h"
#include "platform/RunLoop.h"

namespace nuv {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<Folders> folders;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<RunLoop> runLoop;
    Bundle mainBundle;
    Deployment deployment;
    std::unordered_map<std::type_index, std::shared_ptr<void>> ports;
};

Registry& registry() {
    // Never deleted, so the registry is still there for code that runs during static destruction.
    static Registry* r = new Registry;  // lives until the process ends
    return *r;
}

// A port used before the program's entry installed it is a fault of that
// entry: end at once, naming the port.
[[noreturn]] void missingPort(const char* name) {
    std::fprintf(stderr, "nuv: the port %s is used before the program installed it\n", name);
    std::abort();
}

std::string readableTypeName(std::type_index type) {
    int status = 0;
    // With a null buffer and length, __cxa_demangle allocates its result with malloc, hence the
    // free below; on any nonzero status the mangled name is kept.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace

Folders& Platform::folders() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.folders) missingPort("nuv::Folders");
    return *r.folders;
}

Preferences& Platform::preferences() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.preferences) missingPort("nuv::Preferences");
    return *r.preferences;
}

RunLoop& Platform::runLoop() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.runLoop) missingPort("nuv::RunLoop");
    return *r.runLoop;
}

bool Platform::hasFolders() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.folders != nullptr;
}

bool Platform::hasPreferences() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.preferences != nullptr;
}

bool Platform::hasRunLoop() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.runLoop != nullptr;
}

const Bundle& Platform::mainBundle() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.mainBundle;
}

const Deployment& Platform::deployment() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.deployment;
}

void Platform::setFolders(std::shared_ptr<Folders> folders) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.folders = std::move(folders);
}

void Platform::setPreferences(std::shared_ptr<Preferences> preferences) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.preferences = std::move(preferences);
}

void Platform::setRunLoop(std::shared_ptr<RunLoop> runLoop) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.runLoop = std::move(runLoop);
}

void Platform::setMainBundle(Bundle bundle) {
    // The deployment is derived before the lock is taken, so reading the bundle's resources does
    // not hold it. Bundle and deployment are then stored together, so readers see them change at
    // once.
    Deployment deployment = Deployment::fromBundle(bundle);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.mainBundle = std::move(bundle);
    r.deployment = std::move(deployment);
}

// Replaces the values setMainBundle derived; a later setMainBundle replaces them again.
void Platform::setDeployment(Deployment deployment) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.deployment = std::move(deployment);
}

void Platform::reset() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.folders.reset();
    r.preferences.reset();
    r.runLoop.reset();
    r.mainBundle = Bundle();
    r.deployment = Deployment();
    r.ports.clear();
}

// The same lookup as require(), handing back the raw pointer; the registry's shared pointer keeps
// the object alive.
void* Platform::getPort(std::type_index type) { return requirePort(type).get(); }

std::shared_ptr<void> Platform::requirePort(std::type_index type) {
    if (auto port = findPort(type)) return port;
    // missingPort does not return, so no value is needed after it.
    missingPort(readableTypeName(type).c_str());
}

// A type never installed gives null, which find() turns into a null pointer of the port's type.
std::shared_ptr<void> Platform::findPort(std::type_index type) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(type);
    return it == r.ports.end() ? nullptr : it->second;
}

void Platform::setPort(std::type_index type, std::shared_ptr<void> port) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A null port uninstalls the type, so find() and require() treat it as never installed.
    if (port) {
        r.ports[type] = std::move(port);
    } else {
        r.ports.erase(type);
    }
}

}  // namespace nuv
