#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Lirvane/Denylist.h"
#include "Lirvane/NUVDefaultAppHandler.h"
#include "Lirvane/tests/DefaultAppsTree.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/linux/GioDefaultApplications.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Optional;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DefaultApps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree_ = testing::DefaultAppsTree::write(); }

    void SetUp() override {
        Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
    }
    void TearDown() override {
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
        Platform::reset();
    }

    std::vector<std::string> logTexts() {
        LogFacility::shared().flush();
        return sink_->texts();
    }

    // Waits for the opener to have written `count` lines.
    static std::string waitForOpened(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            text = readFile(tree_.openedLog);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
            std::this_thread::sleep_for(20ms);
        }
        return text;
    }

    static inline testing::DefaultAppsTree tree_;
    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
};

TEST_F(DefaultApps, TheDenyListHoldsTheListedTypesAndTheLinuxOnesThatRunOrInstall) {
    const auto& types = Denylist::denylistedFileTypes();
    EXPECT_EQ(types.size(), 116u);  // 103 listed (CSH among them) and 13 more for Linux
    for (const char* type : {"A6P", "EXE", "JS", "BASH_PROFILE", "XQT", "DESKTOP", "SH", "BASH", "ZSH", "KSH", "CSH",
                             "FISH", "RUN", "APPIMAGE", "DEB", "RPM", "FLATPAKREF", "FLATPAKREPO", "SNAP"})
        EXPECT_THAT(types, Contains(type));
    EXPECT_EQ(types.count("exe"), 0u) << "the set holds upper-case texts only";
    EXPECT_EQ(types.count("PDF"), 0u);
    EXPECT_TRUE(Denylist::isDenylisted("Exe"));
    EXPECT_TRUE(Denylist::isDenylisted("appimage"));
    EXPECT_FALSE(Denylist::isDenylisted(".exe")) << "the dot is part of the text tested";
    EXPECT_FALSE(Denylist::isDenylisted(""));
}

// The one extension rule: the text after the last dot, dot-files included.
TEST_F(DefaultApps, AFileNamesExtensionIsTheTextAfterItsLastDot) {
    const struct {
        const char* name;
        const char* extension;
        bool denied;
    } cases[] = {
        {".exe", "exe", true},          {".desktop", "desktop", true}, {".sh", "sh", true},
        {".jar", "jar", true},          {"x.tar.exe", "exe", true},    {"Setup.EXE", "EXE", true},
        {"exe", "", false},             {".", "", false},              {"x.exe.", "", false},
        {"..", "", false},              {"report.docx", "docx", false}, {"archive.exe.txt", "txt", false},
        {"a.b/c", "", false},           {"/tmp/x.y/.run", "run", true}, {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileNameExtension(c.name), c.extension);
        EXPECT_EQ(Denylist::isDenylistedFileName(c.name), c.denied);
    }
}

TEST_F(DefaultApps, ContentTypesOfExtensions) {
    GioDefaultApplications gio;
    EXPECT_THAT(gio.contentTypeForExtension("txt"), Optional(std::string("text/plain")));
    EXPECT_THAT(gio.contentTypeForExtension("PDF"), Optional(std::string("application/pdf")));
    EXPECT_EQ(gio.contentTypeForExtension("qqzz"), std::nullopt) << "unknown: uncertain and generic";
    EXPECT_EQ(gio.contentTypeForExtension(""), std::nullopt);
    EXPECT_EQ(gio.contentTypeForExtension("x/y.txt"), std::nullopt) << "a slash would name another file";
    EXPECT_EQ(gio.contentTypeForExtension(std::string("txt\0sh", 6)), std::nullopt);
    EXPECT_EQ(gio.contentTypeForExtension("tar.gz"), std::nullopt) << "one extension, not two";
}

TEST_F(DefaultApps, TheApplicationOfAnExtensionWithOrWithoutItsDot) {
    const std::string editor = tree_.entry("nuv-text-editor.desktop").string();
    EXPECT_THAT(NUVDefaultAppHandler::defaultAppPathForExtension("txt"), Optional(editor));
    EXPECT_THAT(NUVDefaultAppHandler::defaultAppPathForExtension(".txt"), Optional(editor));
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppPathForExtension("..txt"), std::nullopt) << "one dot only";
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppPathForExtension("qqzz"), std::nullopt);
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppPathForExtension(""), std::nullopt);
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppPathForExtension(std::nullopt), std::nullopt);
    const auto lines = logTexts();
    EXPECT_THAT(lines, Contains("[NUVDefaultAppHandler defaultAppPathForExtension:] - Application Nuv Text.app Editor "
                                "found with role 0x00000004 for extension txt"));
    EXPECT_THAT(lines, Contains("[NUVDefaultAppHandler defaultAppPathForExtension:] - Couldn't find inContentType"));
}

TEST_F(DefaultApps, DisplayNamesLoseTheirPercentEncodingAndEveryDotApp) {
    EXPECT_THAT(NUVDefaultAppHandler::defaultAppForExtension("txt"), Optional(std::string("Nuv Text Editor")));
    EXPECT_THAT(NUVDefaultAppHandler::defaultAppForExtension("pdf"), Optional(std::string("Nuv PDF Viewer")));
    EXPECT_THAT(NUVDefaultAppHandler::defaultAppForExtension("odt"), Optional(std::string("100% Writer")));
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppForExtension("ods"), std::nullopt) << "a percent sign that escapes nothing";
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppForExtension("qqzz"), std::nullopt);
    EXPECT_EQ(NUVDefaultAppHandler::defaultAppForExtension(""), std::nullopt);
    // A shell script is plain text to the MIME database, so it always
    // has an application: only the deny list keeps it from being named or opened.
    EXPECT_NE(NUVDefaultAppHandler::defaultAppForExtension("sh"), std::nullopt);
    EXPECT_TRUE(Denylist::isDenylisted("sh"));

    EXPECT_EQ(NUVDefaultAppHandler::prettyAppNameForAppPath("/nowhere/My.app.app"), std::optional<std::string>("My"));
    EXPECT_EQ(NUVDefaultAppHandler::prettyAppNameForAppPath(""), std::nullopt);
    const auto lines = logTexts();
    EXPECT_THAT(lines, Contains("[NUVDefaultAppHandler defaultAppForExtension:] - app: Nuv PDF Viewer found for "
                                "extension: pdf"));
    EXPECT_THAT(lines, Contains("[NUVDefaultAppHandler defaultAppForExtension:] - no app found for extension: qqzz"));
    EXPECT_THAT(lines, Contains("[NUVDefaultAppHandler defaultAppForExtension:] - empty or nil extension passed in"));
}

TEST_F(DefaultApps, PercentDecoding) {
    EXPECT_EQ(NUVDefaultAppHandler::removingPercentEncoding("a%20b%C3%A9"), std::optional<std::string>("a b\xC3\xA9"));
    for (const char* bad : {"%", "%4", "%zz", "a%C3", "100% x"})
        EXPECT_EQ(NUVDefaultAppHandler::removingPercentEncoding(bad), std::nullopt) << bad;
}

TEST_F(DefaultApps, FilesOpenWithTheirDefaultApplication) {
    const auto folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "work folder";
    std::filesystem::create_directories(folder);
    const auto document = folder / "notes v2.txt";
    std::ofstream(document) << "hello";

    NUVDefaultAppHandler::launchFileWithDefaultApp((folder / "no extension").string());
    NUVDefaultAppHandler::launchFileWithDefaultApp(std::nullopt);
    NUVDefaultAppHandler::launchFile(document.string(), std::nullopt);
    NUVDefaultAppHandler::launchFileWithDefaultApp(document.string());
    EXPECT_EQ(waitForOpened(1), document.string() + "\n") << "only the file with an extension was opened, once";

    NUVDefaultAppHandler::launchFile(document.string(), "/nowhere/missing.desktop");
    EXPECT_THAT(logTexts(), Contains("[NUVDefaultAppHandler launchFile:withApp:] - file " + document.string() +
                                     " was not successfully opened"));
    EXPECT_THAT(logTexts(), Contains("[NUVDefaultAppHandler launchFile:withApp:] - successfully opened file " +
                                     document.string()));
}

}  // namespace
}  // namespace nuv
