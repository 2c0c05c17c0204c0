#include "platform/linux/LinuxPlatform.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/Bundle.h"
#include "platform/Platform.h"
#include "platform/linux/BusPlatform.h"
#include "platform/linux/ChildProcessExtensionControl.h"
#include "platform/linux/DmiSerialNumber.h"
#include "platform/linux/FilePreferences.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/linux/GioDefaultApplications.h"
#include "platform/linux/InotifyEventStreams.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/linux/XdgFolders.h"

namespace nuv {

void installLinuxPlatform() {
    if (!QCoreApplication::instance()) {
        std::fputs("nuv: installLinuxPlatform() needs the QCoreApplication made first\n", stderr);
        std::abort();
    }
    auto folders = std::make_shared<XdgFolders>();
    Platform::setFolders(folders);
    Platform::setPreferences(std::make_shared<FilePreferences>(folders));
    Platform::setRunLoop(std::make_shared<QtRunLoop>());
    Platform::setMainBundle(Bundle::ofRunningProgram().value_or(Bundle()));
    installBusPlatform();
    Platform::set<Keychain>(std::make_shared<SecretServiceKeychain>());
    Platform::set<DistributedLockFactory>(std::make_shared<FolderDistributedLockFactory>());
    Platform::set<SerialNumber>(std::make_shared<DmiSerialNumber>());
    Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
    Platform::set<FileSystemEventStreams>(std::make_shared<InotifyEventStreams>());
    Platform::set<ExtensionControl>(std::make_shared<ChildProcessExtensionControl>());
    // The reports' query; installForRunningProgram() replaces it with the
    // reporter whose handlers it installed.
    if (!Platform::find<CrashReporter>())
        Platform::set<CrashReporter>(std::make_shared<SignalCrashReporter>(folders->crashReports()));
}

}  // namespace nuv
