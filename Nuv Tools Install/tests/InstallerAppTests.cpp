// The installer's start-up and dialogs in-process, on Qt's offscreen
// platform: the command line, the minimum system, the update prompt's
// wording, the wrap-up texts, and the dialogs driven by their buttons against
// a scripted install manager.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Nuv Tools Install/Nuv Tools Install Source/InstallerNotifications.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVAppDelegate.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVDialogsViewController.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVFileOps.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallManager.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerProgram.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVOSXVersion.h"
#include "logging/LogFacility.h"
#include "platform/Bundle.h"
#include "platform/OperatingSystem.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/PropertyList.h"
#include "platform/RunningApplications.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/LegacyLoginItems.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryLegacyLoginItems.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One process-wide set-up: the shared file operations keep the folders they
// were first made with.
class InstallerEnvironment : public ::testing::Environment {
public:
    // The order matters: folders and preferences are set before the main bundle and the shared
    // services that may read them. All tests in the process share this state.
    void SetUp() override {
        root = std::make_unique<testing::TemporaryDirectory>();
        Platform::setFolders(testing::makeTestFolders(root->path()));
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        // Product version "12" is the baseline that the start-up tests expect to pass. Tests that
        // change it set "12" back afterwards, in TearDown and at the end of the version test.
        operatingSystem = std::make_shared<FixedOperatingSystem>("12");
        Platform::set<OperatingSystem>(operatingSystem);
        Platform::set<RunningApplications>(std::make_shared<testing::FakeRunningApplications>());
        plist::Dictionary info{{"CFBundleIdentifier", "com.nuv.Nuv-Edit-Installer"},
                               {"CFBundleShortVersionString", "2.5.0"},
                               {"CFBundleVersion", "2.5.0"}};
        // The short version 2.5.0 is the installer version that the prompt wording and the version
        // label show.
        Platform::setMainBundle(Bundle(root->path() / "Nuv Tools Installer.app", info));
    }
    // These are static inline so tests can reach them through the class name; root owns the
    // temporary directory for the whole run.
    static inline std::unique_ptr<testing::TemporaryDirectory> root;
    static inline std::shared_ptr<FixedOperatingSystem> operatingSystem;
};

// Installs `manager`'s runs and answers what each was asked.
class ScriptedRuns final : public NVInstallRuns {
public:
    struct Call {
        std::string entry;
        plist::Dictionary options;
    };
    // By default each run succeeds. Tests replace this to post progress from inside the run, or to
    // return Failed.
    std::function<NVRunOutcome(const Call&)> script = [](const Call&) { return NVRunOutcome::Succeeded; };
    std::vector<Call> calls;

    NVRunOutcome installNuvEdit(const plist::Dictionary& options) override { return run({"install", options}); }
    NVRunOutcome updateNuvEdit(const plist::Dictionary& options) override { return run({"update", options}); }
    NVRunOutcome uninstallNuvEdit(const plist::Dictionary& options) override { return run({"uninstall", options}); }

private:
    // The call is recorded before the script runs, so the script already sees it in `calls`.
    NVRunOutcome run(Call call) {
        calls.push_back(call);
        return script(calls.back());
    }
};

// These turn Qt strings into std::string so EXPECT_EQ can compare them with literals and print
// them.
std::string text(QLabel* label) { return label->text().toStdString(); }
std::string text(QPushButton* button) { return button->text().toStdString(); }

// ---------------------------------------------------------------- command line

TEST(InstallerArguments, WholeCaseSensitiveWordsInAnyOrder) {
    struct Case {
        std::vector<std::string> arguments;
        NVInstallerArguments expected;
    };
    // The expected flags are silent, uninstall and local, in that order. Only exact,
    // case-sensitive words count, and repeating a word does no harm. Element 0 is skipped, so a
    // lone "-silent" sets nothing.
    const Case cases[] = {
        {{"installer"}, {}},
        {{"installer", "-silent"}, {true, false, false}},
        {{"installer", "-silent", "-uninstall"}, {true, true, false}},
        {{"installer", "-uninstall", "-silent"}, {true, true, false}},
        {{"installer", "-uninstall"}, {false, true, false}},
        {{"installer", "-local"}, {false, false, true}},
        {{"installer", "-silent", "-silent", "-local"}, {true, false, true}},
        {{"installer", "-Silent"}, {}},
        {{"installer", "--silent"}, {}},
        {{"installer", "-silent "}, {}},
        {{"installer", "silent", "-uninstallx", ""}, {}},
        {{"-silent"}, {}},  // element 0 is the program path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(NVAppDelegate::processArguments(c.arguments), c.expected);
    }
}

TEST(InstallerProgram, DisplayRule) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* platform;
        bool expected;
    };
    // A display counts when DISPLAY or WAYLAND_DISPLAY is non-empty and QT_QPA_PLATFORM is not
    // offscreen or minimal. For example, ":0" with "xcb" is true, ":0" with "offscreen" is false,
    // and two empty strings are false.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},     {":0", nullptr, nullptr, true},
        {nullptr, "wayland-0", nullptr, true},  {":0", nullptr, "offscreen", false},
        {":0", nullptr, "minimal", false},      {nullptr, nullptr, "offscreen", false},
        {"", "", nullptr, false},               {":0", nullptr, "xcb", true},
    };
    // A null value unsets the variable, so each case sees exactly its three settings and nothing
    // left over from the case before.
    auto set = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    // After the loop the two display variables are cleared and QT_QPA_PLATFORM is put back to
    // offscreen, as main set it, so later tests keep the offscreen platform.
    for (const auto& c : cases) {
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        set("QT_QPA_PLATFORM", c.platform);
        EXPECT_EQ(installerDisplayIsNamed(), c.expected)
            << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-") << " "
            << (c.platform ? c.platform : "-");
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// ---------------------------------------------------------------- system version

TEST(InstallerSystemVersion, MinimumIsTheBaseline) {
    struct Case {
        const char* productVersion;
        NVOSXVersionValue read;
        bool passes;
    };
    // Missing parts read as 0, so "12" reads as 12.0.0 and "22.04" as 22.4.0. Text that cannot be
    // parsed, including "", reads as 0.0.0 and fails. 12.0.0 and above pass; 11.9.9 fails.
    const Case cases[] = {
        {"12", {12, 0, 0}, true},    {"12.0", {12, 0, 0}, true},  {"13", {13, 0, 0}, true},
        {"22.04", {22, 4, 0}, true}, {"11.9.9", {11, 9, 9}, false}, {"11", {11, 0, 0}, false},
        {"", {0, 0, 0}, false},      {"bookworm", {0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productVersion);
        InstallerEnvironment::operatingSystem->setProductVersion(c.productVersion);
        EXPECT_EQ(NVOSXVersion::currentOperatingSystemVersion(), c.read);
        EXPECT_EQ(NVOSXVersion::isSystemAtLeastVersion(minOperatingSystemVersion), c.passes);
    }
    InstallerEnvironment::operatingSystem->setProductVersion("12");
    EXPECT_EQ(NVOSXVersion::stringFromVersion({12, 0, 0}), "12.0.0");
    // isVersion holds when the first version is at least the second. {12,1,0} against {12,0,9}
    // passes because the minor part is compared before the patch part.
    EXPECT_TRUE(NVOSXVersion::isVersion({12, 0, 1}, {12, 0, 1}));
    EXPECT_FALSE(NVOSXVersion::isVersion({12, 0, 0}, {12, 0, 1}));
    EXPECT_TRUE(NVOSXVersion::isVersion({12, 1, 0}, {12, 0, 9}));
}

// ---------------------------------------------------------------- prompt rows

TEST(InstallerPrompt, UpdatePromptWordingByInstalledVersion) {
    struct Case {
        std::optional<std::string> installed;
        std::string text;
        std::string button;
    };
    // With no installed version the text has no "from" part. "2.5" gets the update wording rather
    // than the re-install wording, so it is not taken as equal to 2.5.0. An equal version gives
    // re-install with an Install button, and a newer one gives the downgrade text, also with
    // Install.
    const Case cases[] = {
        {std::nullopt, "To update Nuv Tools to version 2.5.0, click Update.", "Update"},
        {"2.4.9", "To update Nuv Tools from version 2.4.9 to version 2.5.0, click Update.", "Update"},
        {"2.5", "To update Nuv Tools from version 2.5 to version 2.5.0, click Update.", "Update"},
        {"2.5.0", "To re-install Nuv Tools, click Install.", "Install"},
        {"2.6",
         "A newer version of Nuv Tools (2.6) is installed. This installer will downgrade Nuv Tools to version 2.5.0.",
         "Install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.value_or("none"));
        const auto wording = NVAppDelegate::updateUninstallPromptWording(c.installed, NVVersionNumber("2.5.0"));
        EXPECT_EQ(wording.text, c.text);
        EXPECT_EQ(wording.buttonTitle, c.button);
    }
}

// ---------------------------------------------------------------- dialogs

class InstallerDialogs : public ::testing::Test {
protected:
    // ended_ is cleared because some tests call SetUp again partway through. Resizing and showing
    // the view lays out the widgets so button clicks reach them.
    void SetUp() override {
        ended_.clear();
        runLoop_ = std::make_shared<ManualRunLoop>();
        runs_ = std::make_shared<ScriptedRuns>();
        // Runs are started through timers on the manual run loop, so a test decides when they
        // happen by calling advance().
        controller_ = std::make_shared<NVDialogsViewController>(runs_, runLoop_, [this](int status) {
            ended_.push_back(status);
        });
        controller_->view()->resize(500, 300);
        controller_->view()->show();
    }

    // The values add up: in the install test, steps of 25, 25, 10, 10 and 30 total 100 and fill
    // the install bar.
    void progress(double value) {
        InstallerNotificationCenter::defaultCenter().post(
            {kUpdateProgressIndicatorNotification, this, {{kUpdateProgressValueKey, value}}});
    }

    std::shared_ptr<ManualRunLoop> runLoop_;
    std::shared_ptr<ScriptedRuns> runs_;
    std::shared_ptr<NVDialogsViewController> controller_;
    std::vector<int> ended_;
};

// The four views sit in a fixed order, each with its object name.
TEST_F(InstallerDialogs, ViewsLiveInOneStackWithTheirNames) {
    auto* stack = controller_->stack();
    ASSERT_EQ(stack->count(), 4);
    std::vector<std::string> names;
    for (int i = 0; i < stack->count(); ++i) names.push_back(stack->widget(i)->objectName().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"UninstallPromptView", "InstallPromptView", "ProgressIndicatorView",
                                               "WrapUpView"}));

    controller_->showInstallPrompt();
    EXPECT_EQ(stack->currentWidget(), controller_->installView());
    EXPECT_EQ(text(controller_->installTitleLabel()), "Welcome to the Nuv Tools Installer");
    EXPECT_EQ(text(controller_->installLabel()), "Click Continue to install Nuv Tools on your computer.");
    EXPECT_EQ(text(controller_->cancelButton()), "Cancel");
    EXPECT_EQ(text(controller_->continueButton()), "Continue");

    controller_->showUninstallPrompt();
    EXPECT_EQ(stack->currentWidget(), controller_->uninstallView());
    EXPECT_EQ(text(controller_->uninstallTitleLabel()), "Welcome to the Nuv Tools Installer");
    EXPECT_EQ(text(controller_->uninstallButton()), "Uninstall");
    EXPECT_EQ(text(controller_->cancel2Button()), "Cancel");
}

TEST_F(InstallerDialogs, ContinueRunsTheInstallAndShowsItsResult) {
    // This script runs inside the run. It checks that runGoingOn is true, posts progress that adds
    // up to 100, checks that the bar is full, and then shows the wrap-up itself.
    runs_->script = [this](const ScriptedRuns::Call&) {
        // The run holds the main thread: progress arrives while it goes on.
        EXPECT_TRUE(controller_->runGoingOn());
        for (double step : {25.0, 25.0, 10.0, 10.0, 30.0}) progress(step);
        EXPECT_EQ(controller_->progressIndicator()->value(), 100);
        controller_->showWrapUpPrompt({});
        return NVRunOutcome::Succeeded;
    };
    controller_->showInstallPrompt();
    controller_->continueButton()->click();
    EXPECT_EQ(controller_->stack()->currentWidget(), controller_->progressView());
    EXPECT_EQ(text(controller_->progressLabel()), "Installing Nuv Tools...");
    EXPECT_EQ(text(controller_->progressViewButton()), "Cancel");
    // The run is scheduled 0.2 s after Continue. The steps at 199 ms and then 1 ms more show the
    // exact boundary.
    EXPECT_TRUE(runs_->calls.empty()) << "the run starts 0.2 s later";
    // With exactly one call recorded after the run fires, the second press is shown not to
    // schedule another run.
    controller_->continueButton()->click();  // a second press does nothing more

    runLoop_->advance(199ms);
    EXPECT_TRUE(runs_->calls.empty());
    runLoop_->advance(1ms);
    ASSERT_EQ(runs_->calls.size(), 1u);
    EXPECT_EQ(runs_->calls[0].entry, "install");
    // An install passes only kInstallTargetRootTypeKey set to 0.
    EXPECT_EQ(runs_->calls[0].options, (plist::Dictionary{{kInstallTargetRootTypeKey, 0}}));
    EXPECT_EQ(controller_->stack()->currentWidget(), controller_->wrapupView());
    EXPECT_EQ(text(controller_->wrapUpTitleLabel()), "Finished!");
    EXPECT_EQ(text(controller_->wrapUpLabel()), "Nuv Tools has been successfully installed.");
    EXPECT_EQ(text(controller_->okButton()), "OK");

    controller_->okButton()->click();
    // OK after a successful run ends the program with status 0.
    EXPECT_EQ(ended_, std::vector<int>{0});
}

TEST_F(InstallerDialogs, UpdateAndUninstallButtons) {
    struct Case {
        const char* updateTitle;
        bool pressUninstall;
        const char* entry;
        const char* progressText;
        int maximum;
        plist::Dictionary options;
        std::int32_t action;
    };
    // The update button's title picks the action. "Update" gives action 1 and "Install" gives
    // action 2; both call the update entry with a bar maximum of 200. Uninstall gives action 0, a
    // maximum of 100, and options with kIsSilentInstallKey set to false.
    const Case cases[] = {
        {"Update", false, "update", "Updating Nuv Tools...", 200, {{kInstallTargetRootTypeKey, 0}}, 1},
        {"Install", false, "update", "Installing Nuv Tools...", 200, {{kInstallTargetRootTypeKey, 0}}, 2},
        {"Update", true, "uninstall", "Uninstalling Nuv Tools...", 100, {{kIsSilentInstallKey, false}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progressText);
        // Each case gets a fresh controller, runs, run loop and ended_.
        SetUp();
        // The title is set by hand because the case is chosen from it rather than from an
        // installed version.
        controller_->updateButton()->setText(c.updateTitle);
        controller_->showUninstallPrompt();
        (c.pressUninstall ? controller_->uninstallButton() : controller_->updateButton())->click();
        EXPECT_EQ(text(controller_->progressLabel()), c.progressText);
        EXPECT_EQ(controller_->progressIndicator()->maximum(), c.maximum);
        EXPECT_EQ(controller_->installAction(), c.action);
        runLoop_->advance(200ms);
        ASSERT_EQ(runs_->calls.size(), 1u);
        EXPECT_EQ(runs_->calls[0].entry, c.entry);
        EXPECT_EQ(runs_->calls[0].options, c.options);
    }
}

// The update bar's maximum is 200, so 20 steps of 10 fill it exactly. A notification without a
// value changes nothing, and a further 50 is held at 200.
TEST_F(InstallerDialogs, ProgressFillsTheBarAndIgnoresNotificationsWithoutValue) {
    controller_->updateButton()->setText("Update");
    controller_->showUninstallPrompt();
    controller_->updateButton()->click();
    for (int i = 0; i < 20; ++i) progress(10);
    InstallerNotificationCenter::defaultCenter().post({kUpdateProgressIndicatorNotification, this, {}});
    EXPECT_EQ(controller_->progressIndicator()->value(), 200);
    progress(50);  // past the end: the bar stays full
    EXPECT_EQ(controller_->progressIndicator()->value(), 200);
}

// Cancel at 100 ms comes before the run's 200 ms timer. Advancing a full second then shows that
// the run was withdrawn, not just delayed.
TEST_F(InstallerDialogs, EarlyCancelWithdrawsTheRun) {
    controller_->showInstallPrompt();
    controller_->continueButton()->click();
    runLoop_->advance(100ms);
    controller_->progressViewButton()->click();
    runLoop_->advance(1s);
    EXPECT_TRUE(runs_->calls.empty());
    EXPECT_EQ(controller_->stack()->currentWidget(), controller_->wrapupView());
    EXPECT_EQ(text(controller_->wrapUpTitleLabel()), "Finished!");
    EXPECT_EQ(text(controller_->wrapUpLabel()), "Install cancelled.");
    controller_->okButton()->click();
    EXPECT_EQ(ended_, std::vector<int>{0});
}

TEST_F(InstallerDialogs, CancelButtonsAndClosingTheWindow) {
    controller_->showInstallPrompt();
    // Cancel on the install prompt shows the cancelled wrap-up but does not end the program;
    // ended_ is still empty.
    controller_->cancelButton()->click();
    EXPECT_EQ(text(controller_->wrapUpLabel()), "Install cancelled.");
    EXPECT_TRUE(ended_.empty());

    controller_->showUninstallPrompt();
    // Cancel on the uninstall prompt ends the program at once with status 0.
    controller_->cancel2Button()->click();
    EXPECT_EQ(ended_, std::vector<int>{0});

    // Closing while a run is scheduled withdraws it and ends the program.
    SetUp();
    controller_->showInstallPrompt();
    controller_->continueButton()->click();
    // Closing the window while the run is only scheduled ends with 0, and no run happens even
    // after the timer would have fired.
    controller_->windowClosed();
    runLoop_->advance(1s);
    EXPECT_TRUE(runs_->calls.empty());
    EXPECT_EQ(ended_, std::vector<int>{0});

    // After a failed run, leaving reports the failure.
    SetUp();
    // A Failed outcome makes a later window close end with status 1 instead of 0.
    runs_->script = [](const ScriptedRuns::Call&) { return NVRunOutcome::Failed; };
    controller_->showInstallPrompt();
    controller_->continueButton()->click();
    runLoop_->advance(200ms);
    controller_->windowClosed();
    EXPECT_EQ(ended_, std::vector<int>{1});
}

TEST_F(InstallerDialogs, WrapUpTexts) {
    // Each suffix begins with a blank line written as two CRLF pairs, matching the line break
    // inside the error text.
    const std::string contact = "\r\n\r\nPlease contact your system administrator for assistance.";
    const std::string restored = "\r\n\r\nThe previous version of the application has been restored.";
    // The error by pointer: an array of aggregates holding std::optional
    // trips GCC's -Wmaybe-uninitialized in the optimised build.
    struct Case {
        std::int32_t action;
        const Error* error;
        std::optional<bool> rollbackCompleted;
        const char* title;
        std::string text;
    };
    const Error copyFailed("NSPOSIXErrorDomain", 28, "No space left on device");
    const Error startFailed("NVNuvEditInstaller", 1, "The newly installed Nuv Edit application did not start successfully.");
    const Error anotherRunning("NVNuvEditInstaller", 2, "Another Nuv Tools installer is running.");
    // Action 2 is install, 1 is update and 0 is uninstall. Action 3 has empty success text, but
    // its error text says install. An error text reads "There was an error during the <kind>
    // process:", then CRLF, then "<description> (<domain>, <code>)", then the contact suffix, then
    // the restored suffix only when rollbackCompleted is true.
    const Case cases[] = {
        {2, nullptr, std::nullopt, "Finished!", "Nuv Tools has been successfully installed."},
        {1, nullptr, std::nullopt, "Finished!", "Nuv Tools has been successfully updated."},
        {0, nullptr, std::nullopt, "Finished!", "Nuv Tools has been successfully uninstalled."},
        {3, nullptr, std::nullopt, "Finished!", ""},
        {1, &startFailed, true, "Error",
         "There was an error during the update process:\r\nThe newly installed Nuv Edit application did not start "
         "successfully. (NVNuvEditInstaller, 1)" + contact + restored},
        {1, &startFailed, false, "Error",
         "There was an error during the update process:\r\nThe newly installed Nuv Edit application did not start "
         "successfully. (NVNuvEditInstaller, 1)" + contact},
        {2, &copyFailed, std::nullopt, "Error",
         "There was an error during the install process:\r\nNo space left on device (NSPOSIXErrorDomain, 28)" + contact},
        {0, &copyFailed, std::nullopt, "Error",
         "There was an error during the uninstall process:\r\nNo space left on device (NSPOSIXErrorDomain, 28)" +
             contact},
        {3, &copyFailed, std::nullopt, "Error",
         "There was an error during the install process:\r\nNo space left on device (NSPOSIXErrorDomain, 28)" + contact},
        // The rollback counts only with an error.
        {1, nullptr, true, "Finished!", "Nuv Tools has been successfully updated."},
        {2, &anotherRunning, std::nullopt, "Error",
         "There was an error during the install process:\r\nAnother Nuv Tools installer is running. "
         "(NVNuvEditInstaller, 2)" + contact},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Setting the action directly picks the wording without any run.
        controller_->setInstallAction(c.action);
        NVWrapUp wrapUp;
        // A default NVWrapUp carries no error; one is set only when the case has an error.
        if (c.error) wrapUp.error = *c.error;
        wrapUp.rollbackCompleted = c.rollbackCompleted;
        controller_->showWrapUpPrompt(wrapUp);
        EXPECT_EQ(controller_->stack()->currentWidget(), controller_->wrapupView());
        EXPECT_EQ(text(controller_->wrapUpTitleLabel()), c.title);
        EXPECT_EQ(text(controller_->wrapUpLabel()), c.text);
    }
}


// The dialogs over the real install manager: its progress reaches the bar,
// its wrap-up reaches the controller, its refusal ends the program with 2.
class ManagerRuns final : public NVInstallRuns {
public:
    // Each call forwards to the manager by reference, so the manager must outlive this object; in
    // the test it is declared before every controller.
    explicit ManagerRuns(NVInstallManager& manager) : manager_(manager) {}
    NVRunOutcome installNuvEdit(const plist::Dictionary& o) override { return manager_.installNuvEdit(o); }
    NVRunOutcome updateNuvEdit(const plist::Dictionary& o) override { return manager_.updateNuvEdit(o); }
    NVRunOutcome uninstallNuvEdit(const plist::Dictionary& o) override { return manager_.uninstallNuvEdit(o); }

private:
    NVInstallManager& manager_;
};

TEST(InstallerDialogsOverTheManager, RemovalAndARefusedRun) {
    const fs::path root = InstallerEnvironment::root->path();
    // Clearing home and making fresh folders over the same root means the removal finds nothing
    // installed.
    fs::remove_all(root / "home");
    auto folders = testing::makeTestFolders(root);
    fs::create_directories(folders->home());
    NVFileOps fileOps(folders, root / "empty-payload", InstallerNotificationCenter::defaultCenter());
    auto runLoop = std::make_shared<ManualRunLoop>();
    NVInstallManager::Dependencies dependencies;
    dependencies.fileOps = &fileOps;
    dependencies.folders = folders;
    dependencies.applications = std::make_shared<testing::FakeRunningApplications>();
    dependencies.runLoop = runLoop;
    // Waits are replaced by a no-op so the manager's pauses don't hold up the test.
    dependencies.sleep = [](std::chrono::milliseconds) {};
    // A removal clears the legacy login items and the keyring's tokens even
    // where nothing is installed.
    Platform::set<LegacyLoginItems>(std::make_shared<MemoryLegacyLoginItems>());
    dependencies.keychain = std::make_shared<MemoryKeychain>();
    NVInstallManager manager(dependencies);

    struct Case {
        bool lockHeld;
        const char* title;
        std::string text;
        int status;
    };
    // Without the lock the uninstall succeeds and ends with 0. With the lock held the manager
    // refuses, and the wrap-up shows the other-installer error and ends with 2.
    const Case cases[] = {
        {false, "Finished!", "Nuv Tools has been successfully uninstalled.", 0},
        {true, "Error",
         "There was an error during the uninstall process:\r\nAnother Nuv Tools installer is running. "
         "(NVNuvEditInstaller, 2)\r\n\r\nPlease contact your system administrator for assistance.",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<int> ended;
        auto controller = std::make_shared<NVDialogsViewController>(std::make_shared<ManagerRuns>(manager), runLoop,
                                                                    [&ended](int status) { ended.push_back(status); });
        // This connects the manager to this controller so its progress and wrap-up reach it. It is
        // cleared again before the next case builds a new controller.
        manager.setViewController(controller);
        int lock = -1;
        if (c.lockHeld) {
            // The test takes the installer's lock file itself with an exclusive flock, so the
            // manager's run finds it held.
            const fs::path lockPath = folders->applicationSupport() / "Nuv" / kInstallerLockFileName;
            fs::create_directories(lockPath.parent_path());
            lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        }
        controller->updateButton()->setText("Update");
        controller->showUninstallPrompt();
        controller->uninstallButton()->click();
        // After 200 ms the run has happened. The bar shows 100, the uninstall maximum, when the
        // removal ran, and 0 when it was refused. The wrap-up arrives only after a further 500 ms.
        runLoop->advance(200ms);  // the run
        EXPECT_EQ(controller->progressIndicator()->value(), c.lockHeld ? 0 : 100);
        EXPECT_EQ(controller->stack()->currentWidget(), controller->progressView());
        runLoop->advance(500ms);  // its wrap-up
        EXPECT_EQ(controller->stack()->currentWidget(), controller->wrapupView());
        EXPECT_EQ(text(controller->wrapUpTitleLabel()), c.title);
        EXPECT_EQ(text(controller->wrapUpLabel()), c.text);
        controller->okButton()->click();
        EXPECT_EQ(ended, std::vector<int>{c.status});
        // Closing the descriptor releases the flock, so the next case starts unlocked.
        if (lock >= 0) ::close(lock);
        manager.setViewController(nullptr);
    }
}

// ---------------------------------------------------------------- start-up

class InstallerStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        runLoop_ = std::make_shared<ManualRunLoop>();
        runs_ = std::make_shared<ScriptedRuns>();
        // Removing home and opt means each start finds nothing installed unless the test has laid
        // items there.
        fs::remove_all(InstallerEnvironment::root->path() / "home");
        fs::remove_all(InstallerEnvironment::root->path() / "opt");
    }
    void TearDown() override {
        InstallerEnvironment::operatingSystem->setProductVersion("12");
        LogFacility::shared().removeAllSinks();  // each start-up adds the program's sinks
    }

    // The delegate gets only the program path, so no flags are set. A nullopt result means
    // launching goes on in the window instead of ending with a status, as the silent path does.
    std::unique_ptr<NVAppDelegate> start() {
        auto delegate = std::make_unique<NVAppDelegate>(std::vector<std::string>{"Nuv Tools Installer"});
        delegate->setRunsForDialogs(runs_, runLoop_);
        delegate->setTerminate([this](int status) { ended_.push_back(status); });
        EXPECT_EQ(delegate->applicationDidFinishLaunching(), std::nullopt);
        return delegate;
    }
    // An Info.plist holding only the short version is enough for the installed version to be read.
    void makeBundle(const fs::path& path, const std::string& version) {
        fs::create_directories(path / "Contents");
        ASSERT_TRUE(plist::writeFileAtomically(path / "Contents" / "Info.plist",
                                               plist::Value(plist::Dictionary{{"CFBundleShortVersionString", version}})));
    }

    std::shared_ptr<ManualRunLoop> runLoop_;
    std::shared_ptr<ScriptedRuns> runs_;
    std::vector<int> ended_;
};

TEST_F(InstallerStartUp, NothingInstalledShowsTheInstallPromptInTheWindow) {
    auto delegate = start();
    QMainWindow* window = delegate->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Nuv Tools Installer");
    EXPECT_EQ(delegate->versionTextLabel()->text().toStdString(), "Nuv Tools 2.5.0");
    auto controller = delegate->viewController();
    EXPECT_EQ(controller->stack()->currentWidget(), controller->installView());

    struct Item {
        const char* name;
        const char* title;
        bool enabled;
    };
    const Item items[] = {
        {"aboutNuvEditInstall", "About Nuv Tools Install", true}, {"services", "Services", false},
        {"hideNuvEditInstall", "Hide Nuv Tools Install", true},  {"hideOthers", "Hide Others", false},
        {"showAll", "Show All", false},                          {"quitNuvEditInstall", "Quit Nuv Tools Install", true},
    };
    for (const auto& item : items) {
        // Menu items are found by object name. Only about, hide and quit are enabled.
        auto* action = delegate->applicationMenu()->findChild<QAction*>(item.name);
        ASSERT_NE(action, nullptr) << item.name;
        EXPECT_EQ(action->text().toStdString(), item.title);
        EXPECT_EQ(action->isEnabled(), item.enabled) << item.name;
    }
    // Quit with no run going on ends the program, as closing the window does.
    delegate->applicationMenu()->findChild<QAction*>("quitNuvEditInstall")->trigger();
    window->close();
    EXPECT_EQ(ended_, (std::vector<int>{0, 0}));
}

TEST_F(InstallerStartUp, AnyInstalledItemShowsTheUpdatePrompt) {
    struct Case {
        const char* name;
        std::function<void()> lay;
        std::string text;
        std::string button;
    };
    // The shared file operations keep the folders from their first use, so these paths point under
    // the test root.
    auto& fileOps = NVFileOps::sharedFileOps();
    // Any one item leads to the update prompt. The legacy plug-in folder has no version, so its
    // text has no "from" part. With only the server at 2.5.0, the text also has no "from" version,
    // which shows the server's version is not used for the wording.
    const Case cases[] = {
        {"legacy plug-in only", [&] { fs::create_directories(*fileOps.oldPluginPath()); },
         "To update Nuv Tools to version 2.5.0, click Update.", "Update"},
        {"per-user Nuv Edit 2.4.9", [&] { makeBundle(*fileOps.newUserAppPath(), "2.4.9"); },
         "To update Nuv Tools from version 2.4.9 to version 2.5.0, click Update.", "Update"},
        {"legacy Nuv Edit 2.6", [&] { makeBundle(*fileOps.oldAppPath(), "2.6"); },
         "A newer version of Nuv Tools (2.6) is installed. This installer will downgrade Nuv Tools to version 2.5.0.",
         "Install"},
        {"only the server", [&] { makeBundle(*fileOps.newUserLocalServerPath(), "2.5.0"); },
         "To update Nuv Tools to version 2.5.0, click Update.", "Update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.lay();
        auto delegate = start();
        auto controller = delegate->viewController();
        EXPECT_EQ(controller->stack()->currentWidget(), controller->uninstallView());
        EXPECT_EQ(text(controller->uninstallLabel()), c.text);
        EXPECT_EQ(text(controller->updateButton()), c.button);
    }
}

TEST_F(InstallerStartUp, OldSystemShowsTheErrorWrapUpAndRefuses) {
    // "11.4" is below the baseline, so start-up shows the error wrap-up. OK then ends with 2, and
    // no run is asked for.
    InstallerEnvironment::operatingSystem->setProductVersion("11.4");
    auto delegate = start();
    auto controller = delegate->viewController();
    EXPECT_EQ(controller->stack()->currentWidget(), controller->wrapupView());
    EXPECT_EQ(text(controller->wrapUpTitleLabel()), "Error");
    EXPECT_EQ(text(controller->wrapUpLabel()),
              "There was an error during the install process:\r\nNuv Tools is not supported on Mac OS X versions "
              "prior to 12.0.0 (com.nuv.nuvedit, 0)\r\n\r\nPlease contact your system administrator for assistance.");
    controller->okButton()->click();
    EXPECT_EQ(ended_, std::vector<int>{2});
    EXPECT_TRUE(runs_->calls.empty());
}

// The run lock is taken with the first window: a second installer ("-silent"
// here) is refused while this one only shows its prompt, and one that finds
// the lock held shows the refusal and ends with status 2.
TEST_F(InstallerStartUp, TheRunLockIsHeldFromTheFirstWindow) {
    {
        // The scope ends this delegate before the lock is checked below.
        auto delegate = start();
        auto controller = delegate->viewController();
        EXPECT_EQ(controller->stack()->currentWidget(), controller->installView());
        // Its refusal while the first installer only shows a prompt proves the lock is taken at
        // the first window. The missing install folder shows nothing was changed.
        NVInstallManager other{NVInstallManager::Dependencies{}};
        EXPECT_EQ(other.updateNuvEdit({{kIsSilentInstallKey, true}}), NVRunOutcome::Refused);
        EXPECT_FALSE(fs::exists(*NVFileOps::sharedFileOps().installFolder()));
    }

    const fs::path lockPath = Platform::folders().applicationSupport() / "Nuv" / kInstallerLockFileName;
    UniqueFd held(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    // A non-blocking lock succeeds only if destroying the first delegate released it.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0) << "the first installer let the lock go";
    // This start finds the lock held by the test, so it shows the refusal instead of a prompt.
    auto delegate = start();
    auto controller = delegate->viewController();
    EXPECT_EQ(controller->stack()->currentWidget(), controller->wrapupView());
    EXPECT_NE(text(controller->wrapUpLabel()).find("Another Nuv Tools installer is running."), std::string::npos);
    controller->okButton()->click();
    EXPECT_EQ(ended_, std::vector<int>{2});
    EXPECT_TRUE(runs_->calls.empty());
}

TEST_F(InstallerStartUp, SilentRoadOnAnOldSystemRefusesBeforeAnyChange) {
    InstallerEnvironment::operatingSystem->setProductVersion("11");
    NVAppDelegate delegate({"Nuv Tools Installer", "-silent"});
    // The silent path returns the refusal status straight away: no window is made and no folder is
    // created.
    EXPECT_EQ(delegate.applicationDidFinishLaunching(), std::optional<int>(kInstallerExitRefused));
    EXPECT_EQ(delegate.window(), nullptr);
    EXPECT_FALSE(fs::exists(*NVFileOps::sharedFileOps().installFolder()));
}

}  // namespace
}  // namespace nuv

// Gtest takes ownership of the environment; its SetUp runs once before any test. The offscreen
// platform is chosen before QApplication is built, so no display is needed.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new nuv::InstallerEnvironment);
    return RUN_ALL_TESTS();
}
