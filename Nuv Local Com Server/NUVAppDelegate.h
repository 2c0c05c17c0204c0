#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Nuv Local Com Server/HTTPServer.h"

namespace nuv {

class LoginSession;

// Starts and stops Nuv Local Com Server: logging, its launch agent, the
// loopback HTTP server (17223, else 17224), the login session that stops
// and starts the listener, and the metrics library.
class NUVAppDelegate {
public:
    static constexpr std::uint16_t kPrimaryPort = 17223;
    static constexpr std::uint16_t kSecondaryPort = 17224;

    // `terminate` asks the application to end with the given status; the
    // termination step runs when it does.
    explicit NUVAppDelegate(std::function<void(int status)> terminate);
    ~NUVAppDelegate();

    void logSafariExtensionStateWithBundleId(const std::string& extensionBundleId);
    void logInstallAndExtensionDiagnostics();
    void applicationDidFinishLaunching();
    void updateFedRampValue();
    void applicationWillTerminate();
    void setupLogging();
    void activateServer();
    void deactivateServer();
    void switchHandler(const std::string& notificationName);

    HTTPServer* httpServer() const { return httpServer_.get(); }

    static constexpr const char* kSessionDidBecomeActive = "NSWorkspaceSessionDidBecomeActiveNotification";
    static constexpr const char* kSessionDidResignActive = "NSWorkspaceSessionDidResignActiveNotification";

private:
    std::function<void(int)> terminate_;
    std::unique_ptr<HTTPServer> httpServer_;
    std::shared_ptr<LoginSession> loginSession_;
    std::filesystem::path extensionExecutable_;  // the embedded browser bridge host
};

}  // namespace nuv
