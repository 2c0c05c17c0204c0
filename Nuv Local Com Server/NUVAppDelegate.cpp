/*
 * Drives the server process through its life. At launch it copies one preference, sets up logging,
 * and logs where the bundle and its embedded extension are and whether the browser host manifests
 * name that extension's executable. It then registers the login item, starts the loopback HTTP
 * server, ties the server to the login session, and starts metrics. The session observer calls
 * switchHandler, which stops the listener when the session resigns and starts it otherwise.
 * logInstallAndExtensionDiagnostics fills extensionExecutable_, which
 * logSafariExtensionStateWithBundleId reads, so the first must run before the second. At
 * termination, queued metrics get up to five seconds before metrics and the log are shut down.
 */
#include "Nuv Local Com Server/NUVAppDelegate.h"

#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "Nuv Local Com Server/NUVNativeMessagingHosts.h"

#include <cerrno>
#include <filesystem>

#include "common/NUVLoginItemManager.h"
#include "common/NuvIdentifiers.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "platform/Bundle.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/LoginSession.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {

// Without a terminate callback, a failed start in activateServer only logs and the process goes on
// without a listener.
NUVAppDelegate::NUVAppDelegate(std::function<void(int)> terminate) : terminate_(std::move(terminate)) {}

// The observer's lambda captures this, so it is cleared here; otherwise a later session change
// would call into a destroyed delegate.
NUVAppDelegate::~NUVAppDelegate() {
    if (loginSession_) loginSession_->observe(nullptr);
}

// Writes the host manifests first and checks whether they name the executable only after that
// write succeeds. The log then shows one of three outcomes: the enabled flag, a failure with its
// error, or a failure that set no error at all.
void NUVAppDelegate::logSafariExtensionStateWithBundleId(const std::string& extensionBundleId) {
    // An empty id and the "(unknown)" placeholder that logInstallAndExtensionDiagnostics
    // substitutes for an unreadable one both stop here, before any manifest is written.
    if (extensionBundleId.empty() || extensionBundleId == "(unknown)") {
        NV_LOG_INFO("[NUVAppDelegate diagnostics] - Safari extension state: missing/unknown extension bundle id ({})",
                    extensionBundleId);
        return;
    }
    // The browsers learn of the embedded host through the host manifests this
    // program writes for the current user; the state is whether they name it.
    const std::string hostName = nativeMessagingHostName(extensionBundleId);
    Error error;
    std::optional<bool> enabled;
    // Empty when the appex was missing or unreadable, and this is reported as an error rather than
    // written into a manifest.
    if (extensionExecutable_.empty()) {
        error = Error("NSCocoaErrorDomain", 4, "the extension has no executable");
    } else if (registerNativeMessagingHost(hostName, extensionExecutable_, Platform::deployment(), &error)) {
        NV_LOG_INFO("[NUVAppDelegate diagnostics] - Browser host manifests: {} {}",
                    chromiumHostManifestPath(hostName).string(), firefoxHostManifestPath(hostName).string());
        enabled = nativeMessagingHostIsRegistered(hostName, extensionExecutable_, &error);
    }
    // A step that failed yet left the error untouched (empty domain, code 0) is logged apart from
    // a real failure.
    if (!enabled && error.domain.empty() && error.code == 0) {
        NV_LOG_INFO("[NUVAppDelegate diagnostics] - Safari extension state is nil (no error). extensionBundleId={}",
                    extensionBundleId);
        return;
    }
    if (!enabled) {
        NV_LOG_ERROR("[NUVAppDelegate diagnostics] - Safari extension state query failed. extensionBundleId={} "
                     "domain={} code={} userInfo={}",
                     extensionBundleId, error.domain, error.code, error.description());
        return;
    }
    NV_LOG_INFO("[NUVAppDelegate diagnostics] - Safari extension state. extensionBundleId={} enabled={}",
                extensionBundleId, *enabled ? 1 : 0);
}

// Each value that cannot be read is logged as "(unknown)", or "(null)" for the URL, rather than
// skipped, so every line still appears in the log.
void NUVAppDelegate::logInstallAndExtensionDiagnostics() {
    const Bundle& bundle = Platform::mainBundle();
    const std::string identifier = bundle.identifier().empty() ? "(unknown)" : bundle.identifier();
    const std::string path = bundle.bundlePath().empty() ? "(unknown)" : bundle.bundlePath().string();
    const std::string resolved = bundle.bundlePath().empty() ? "(null)" : "file://" + bundle.bundlePath().string() + "/";
    NV_LOG_INFO("[NUVAppDelegate diagnostics] - LaunchServices resolution: bundleId={} resolvedURL={}", identifier,
                resolved);
    NV_LOG_INFO("[NUVAppDelegate diagnostics] - Running bundle path: {}", path);

    // ec absorbs filesystem errors, so an unreadable directory counts as absent instead of
    // throwing.
    std::error_code ec;
    const std::filesystem::path plugIns = bundle.contentsPath() / "PlugIns";
    const bool hasPlugIns = !bundle.bundlePath().empty() && std::filesystem::is_directory(plugIns, ec);
    const std::filesystem::path appex = plugIns / "NuvToolsSafariExtension.appex";
    const bool exists = hasPlugIns && std::filesystem::exists(appex, ec);
    NV_LOG_INFO("[NUVAppDelegate diagnostics] - Embedded Safari appex: path={} exists={}",
                hasPlugIns ? appex.string() : std::string("(unknown)"), exists ? 1 : 0);
    // Without the appex, extensionExecutable_ keeps its previous value and no manifest is written.
    if (!exists) return;
    const std::optional<Bundle> extension = Bundle::atPath(appex);
    const std::string extensionId =
        extension && !extension->identifier().empty() ? extension->identifier() : std::string("(unknown)");
    const std::string executable = extension && !extension->executableName().empty()
                                       ? extension->executablePath().string()
                                       : std::string("(unknown)");
    NV_LOG_INFO("[NUVAppDelegate diagnostics] - Embedded Safari appex details: bundleId={} executablePath={}",
                extensionId, executable);
    // A bundle that cannot be read stores an empty path, which logSafariExtensionStateWithBundleId
    // reports as an error.
    extensionExecutable_ = extension ? extension->executablePath() : std::filesystem::path();
    // extensionId may be the "(unknown)" placeholder, which the called method rejects before
    // writing anything.
    logSafariExtensionStateWithBundleId(extensionId);
}

void NUVAppDelegate::applicationDidFinishLaunching() {
    // Logging is set up right after this, so nothing this step does is logged.
    updateFedRampValue();
    setupLogging();
    NV_LOG_INFO("XXX ================== Starting up ================== XXX");
    NV_LOG_INFO("Launching - Version {}", Platform::mainBundle().version());
    logInstallAndExtensionDiagnostics();
    NV_LOG_INFO("[NUVAppDelegate applicationDidFinishLaunching] - Registering Nuv Local Com Server launch agent");
    NUVLoginItemManager::addAppAsLoginItem();

    // Every relay observes a reply name of its own: one subscription for all
    // names spares each relay a subscription of its own on the bus.
    if (auto center = Platform::find<DistributedNotificationCenter>()) center->subscribeToEveryName();
    // The server is created once; a later call reuses it, and activateServer then reports it as
    // already running.
    if (!httpServer_) httpServer_ = std::make_unique<HTTPServer>();
    activateServer();

    // Set only after the first start, so from then on each session change stops or starts this
    // same server.
    loginSession_ = Platform::find<LoginSession>();
    if (loginSession_) {
        loginSession_->observe([this](bool active) {
            switchHandler(active ? kSessionDidBecomeActive : kSessionDidResignActive);
        });
    }

    NuvToolsMetricsImpl::initMetricsLibraryWithoutDeviceId();
    NuvToolsMetricsImpl::initCrashCollector();
    NuvToolsMetricsImpl::initMetricsSender();
}

// Copies fedRampMode from another bundle's defaults into the group suite as text. A missing value,
// or one with neither a text form nor a boolean, leaves the suite unchanged.
void NUVAppDelegate::updateFedRampValue() {
    const std::optional<plist::Value> value = UserDefaults(Platform::preferences(), kNuvEditBundleIdentifier).object("fedRampMode");
    // Read as text: a number gives its digits, a boolean "1" or "0".
    std::optional<std::string> text = value ? value->toString() : std::nullopt;
    // The boolean wins over toString, so true is stored as "1" whatever toString gave.
    if (value && value->boolean()) text = *value->boolean() ? "1" : "0";
    if (!text) return;
    UserDefaults::suite(kNuvToolsGroupSuite).set("fedRampMode", *text);
}

// Metrics shut down only after the wait, so records posted late in the session can still be
// written. The log is flushed last so these lines reach the file.
void NUVAppDelegate::applicationWillTerminate() {
    NV_LOG_INFO("XXX ================== Shutting Down ================== XXX");
    // Records still waiting for the metrics thread get a moment to be written.
    if (!NUVMetricsQueue::waitUntilIdle(std::chrono::seconds(5)))
        NV_LOG_WARNING("Metrics records were still waiting at shutdown and are lost");
    NuvToolsMetricsImpl::shutdown();
    LogFacility::shared().flush();
}

void NUVAppDelegate::setupLogging() {
    Error error;
    // On failure the process goes on without a log file.
    if (!setUpLogging("Nuv Local Com Server", &error))
        NV_LOG_ERROR("Could not set up the log file: {}", error.description());
}

// The secondary port is tried only when the primary is taken (POSIX EADDRINUSE). Any other error,
// or a second failure, ends the process with status 1 through terminate_.
void NUVAppDelegate::activateServer() {
    NV_LOG_INFO("Activating Nuv Local Com Server");
    // A session becoming active while the server already listens ends here.
    if (httpServer_->isRunning()) {
        NV_LOG_WARNING("Could not activate Nuv Local Com Server, server seems to be already running.");
        return;
    }
    Error error;
    bool started = httpServer_->start(kPrimaryPort, &error);
    if (!started && error.domain == "NSPOSIXErrorDomain" && error.code == EADDRINUSE) {
        NV_LOG_WARNING("Error starting appears to be port {} in use, trying secondary port {}", kPrimaryPort,
                       kSecondaryPort);
        // Cleared so that a second failure is reported by its own error alone.
        error = Error();
        started = httpServer_->start(kSecondaryPort, &error);
    }
    if (!started) {
        NV_LOG_ERROR("Error starting com server: {}", error.description());
        NV_LOG_ERROR("Could not start com server, shutting down now");
        if (terminate_) terminate_(1);
        return;
    }
    NV_LOG_INFO("Listening on port {}", httpServer_->listeningPort());
}

// stop() waits until every connection is closed, so the caller blocks until then.
void NUVAppDelegate::deactivateServer() {
    if (!httpServer_->isRunning()) {
        NV_LOG_WARNING("Could not deactivate Nuv Local Com Server, server seems to be already stopped.");
        return;
    }
    NV_LOG_INFO("Deactivating Nuv Local Com Server");
    httpServer_->stop();
}

void NUVAppDelegate::switchHandler(const std::string& notificationName) {
    NV_LOG_INFO("Handling switch notification: {}", notificationName);
    // Every other name starts the server, including unknown ones.
    if (notificationName == kSessionDidResignActive) {
        deactivateServer();
    } else {
        activateServer();
    }
}

}  // namespace nuv
