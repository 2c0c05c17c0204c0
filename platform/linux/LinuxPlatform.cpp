/*
 * Installs the whole Linux platform on top of the base ports, in the order the later steps rely
 * on. The QCoreApplication has to exist first, because the Qt run loop is built on it. The session
 * bus is settled before installBusPlatform and every port that may reach the bus. The crash
 * reporter is added last, and only when none is registered, so one that was installed earlier
 * keeps its place.
 */
#include "platform/linux/LinuxPlatform.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/LegacyLoginItems.h"
#include "platform/Platform.h"
#include "platform/linux/BusPlatform.h"
#include "platform/linux/ChildProcessExtensionControl.h"
#include "platform/linux/DmiSerialNumber.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/linux/GioDefaultApplications.h"
#include "platform/linux/InotifyEventStreams.h"
#include "platform/linux/LinuxBasePorts.h"
#include "platform/linux/NoLegacyLoginItems.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/SessionBusProbe.h"
#include "platform/linux/SignalCrashReporter.h"

namespace nuv {

void installLinuxPlatform() {
    // Goes to stderr and aborts, because a missing Qt application cannot be reported through a
    // platform that is not installed yet.
    if (!QCoreApplication::instance()) {
        std::fputs("nuv: installLinuxPlatform() needs the QCoreApplication made first\n", stderr);
        std::abort();
    }
    // Called without keepInstalled, so every base port is replaced.
    installLinuxBasePorts();
    Platform::setMainBundle(Bundle::ofRunningProgram().value_or(Bundle()));
    Platform::setRunLoop(std::make_shared<QtRunLoop>());
    // Before anything connects: a bus that takes the connection and never
    // answers would hold every bus library for ever.
    settleSessionBus();
    // Runs after settleSessionBus, so bus ports see the settled address.
    installBusPlatform();
    // From here on each port is registered unconditionally, so any earlier registration is
    // replaced.
    Platform::set<Keychain>(std::make_shared<SecretServiceKeychain>());
    Platform::set<DistributedLockFactory>(std::make_shared<FolderDistributedLockFactory>());
    Platform::set<SerialNumber>(std::make_shared<DmiSerialNumber>());
    Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
    Platform::set<FileSystemEventStreams>(std::make_shared<InotifyEventStreams>());
    Platform::set<ExtensionControl>(std::make_shared<ChildProcessExtensionControl>());
    Platform::set<LegacyLoginItems>(std::make_shared<NoLegacyLoginItems>());
    // The reports' query; installForRunningProgram() replaces it with the
    // reporter whose handlers it installed.
    if (!Platform::find<CrashReporter>())
        Platform::set<CrashReporter>(std::make_shared<SignalCrashReporter>(Platform::folders().crashReports()));
}

}  // namespace nuv
