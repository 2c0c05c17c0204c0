#pragma once

// The installer's start-up: logging, the command line, the installer's own
// version, the minimum-system check, and the choice between the silent road
// (update or removal without a window, then the end of the program) and the
// interactive road (the window with the install or update prompt).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lirvane/Autoupdate/NVVersionNumber.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVOSXVersion.h"

class QLabel;
class QMainWindow;
class QMenu;
class QAction;
class QWidget;

namespace nuv {

class NVDialogsViewController;
class NVFileOps;
class NVInstallRuns;
class RunLoop;
enum class NVRunOutcome;

inline constexpr const char* kInstallerLogDirectory = "Nuv Edit Installer";
inline constexpr const char* silentArg = "-silent";
inline constexpr const char* localDomainArg = "-local";
inline constexpr const char* uninstallArg = "-uninstall";

// The program's exit statuses.
inline constexpr int kInstallerExitSuccess = 0;  // done, or cancelled
inline constexpr int kInstallerExitFailed = 1;   // a run that ended with an error
inline constexpr int kInstallerExitRefused = 2;  // refused before any change

int exitStatusOf(NVRunOutcome outcome);

struct NVInstallerArguments {
    bool isRunningSilent = false;    // "-silent"
    bool isSilentUninstall = false;  // "-uninstall" (acts only with "-silent")
    bool isLocalInstall = false;     // "-local": logged, read by nothing
    friend bool operator==(const NVInstallerArguments&, const NVInstallerArguments&) = default;
};

// The update prompt's text and the title of its update button.
struct NVUpdatePromptWording {
    std::string text;
    std::string buttonTitle;
};

class NVAppDelegate {
public:
    // `arguments`: the process's argument list, the program path first.
    explicit NVAppDelegate(std::vector<std::string> arguments);
    ~NVAppDelegate();
    NVAppDelegate(const NVAppDelegate&) = delete;
    NVAppDelegate& operator=(const NVAppDelegate&) = delete;

    // Element 0 is skipped; every other element is compared whole and
    // case-sensitively; anything else is ignored. Logs each recognised one.
    static NVInstallerArguments processArguments(const std::vector<std::string>& arguments);

    // The update prompt's wording for the installed version (none: only
    // other items of the suite are present) against the payload's.
    static NVUpdatePromptWording updateUninstallPromptWording(const std::optional<std::string>& installedVersion,
                                                              const NVVersionNumber& payloadVersion);

    // True when any item of the suite is present (types 0, 1, 2, 3, 4, 6, 7
    // and 5, asked in this order, stopping at the first).
    static bool isAnythingInstalled(const NVFileOps& fileOps);

    // The whole start-up. Silent road: runs the update or removal to its end
    // and answers the exit status. Interactive road: shows the window and
    // answers nothing; the dialogs end the program.
    std::optional<int> applicationDidFinishLaunching();

    // Steps of the start-up.
    void setupLogging();
    void processArguments();
    void setVersionNumber();
    int runSilentRoad();
    void showInteractiveRoad();
    void updateUninstallPromptText();

    const NVInstallerArguments& arguments() const { return arguments_; }
    const NVVersionNumber& shortVersion() const { return shortVersion_; }

    // The interactive road's window and controller (tests); `runs` and
    // `runLoop` go to the controller when set before the road starts.
    void setRunsForDialogs(std::shared_ptr<NVInstallRuns> runs, std::shared_ptr<RunLoop> runLoop);
    void setTerminate(std::function<void(int)> terminate);
    QMainWindow* window() const;
    std::shared_ptr<NVDialogsViewController> viewController() const { return viewController_; }
    QLabel* versionTextLabel() const { return versionTextLabel_; }
    QMenu* applicationMenu() const { return applicationMenu_; }

private:
    class Window;

    void buildWindow();

    std::vector<std::string> argumentList_;
    NVInstallerArguments arguments_;
    NVVersionNumber shortVersion_;
    std::shared_ptr<NVInstallRuns> runs_;
    std::shared_ptr<RunLoop> runLoop_;
    std::function<void(int)> terminate_;
    std::unique_ptr<Window> window_;
    std::shared_ptr<NVDialogsViewController> viewController_;
    QLabel* versionTextLabel_ = nullptr;
    QWidget* promptView_ = nullptr;
    QMenu* applicationMenu_ = nullptr;
    // This start-up took the run lock, which it gives back when it ends.
    bool holdsRunLock_ = false;
};

}  // namespace nuv
