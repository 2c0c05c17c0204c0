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
        // Judged by their whole name: a shared library by "*.so.[0-9]*".
        {"libx.so.1", "1", true},       {"/tmp/x.y/libx.so.1.2", "2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileNameExtension(c.name), c.extension);
        EXPECT_EQ(Denylist::isRefusedFileName(c.name), c.denied);
    }
}

// A file is judged by every content type a pattern gives its whole name as
// well as by its extension: another extension of a refused type is refused
// too, while ordinary documents, whose types derive from plain text or a zip
// archive as a desktop entry and a Java archive do, still open. Every name
// here has a default application in the test tree.
TEST_F(DefaultApps, FilesOfRefusedTypesAreRefusedUnderEveryExtensionOfTheirType) {
    const auto folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "typed folder";
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"Plan.kdelnk", true},  // a desktop entry, as ".desktop"
        {"tools.udeb", true},   // a Debian package, as ".deb"
        {"app.flatpak", true},  {"app.xdgapp", true},  // installable bundles
        {"start.jnlp", true},   // a Java launch file
        {"run.py3", true},      // a Python script, as ".py"
        {"Plan.Kdelnk", true},  {"Report.docx", false}, {"Budget.xlsx", false}, {"Letter.odt", false},
        {"Scan.pdf", false},    {"Table.csv", false},   {"Notes.txt", false},
        // Names that several patterns match: refused when any of their types
        // is (a Perl module or a Pagemaker document; a Perl test or a troff
        // text), opened by their best type otherwise.
        {"Module.pm", true},    {"basic.t", true},      {"data.json", false},   {"Page.html", false},
        {"Page.htm", false},    {"Deck.key", false},    {"Memo.dot", false},
        // A pattern of the whole name: a shared library, not a manual page.
        {"libx.so.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        std::ofstream(path) << "content";
        EXPECT_NE(NUVDefaultAppHandler::defaultAppPathForExtension(fileNameExtension(c.name)), std::nullopt);
        EXPECT_EQ(Denylist::isRefusedFileName(c.name), c.refused);
        NUVDefaultAppHandler::launchFileWithDefaultApp(path.string());
        const auto lines = logTexts();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "[NUVDefaultAppHandler launchFile:withApp:] - successfully opened file " + path.string()),
                  c.refused ? 0 : 1);
    }
    // The opener's children write what they were given; wait for every
    // ordinary document, then no refused file may be among them.
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto allOrdinaryOpened = [&](const std::string& text) {
        return std::all_of(std::begin(cases), std::end(cases), [&](const auto& c) {
            return c.refused || text.find((folder / c.name).string() + "\n") != std::string::npos;
        });
    };
    std::string opened = readFile(tree_.openedLog);
    while (!allOrdinaryOpened(opened) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        opened = readFile(tree_.openedLog);
    }
    for (const auto& c : cases)
        EXPECT_EQ(opened.find((folder / c.name).string() + "\n") != std::string::npos, !c.refused) << c.name;
    std::filesystem::remove(tree_.openedLog);  // the other tests count the lines they caused
}

// The user's own MIME database adds types to a name and never takes any
// away: a literal pattern that the name's application is chosen by, or a
// "__NOGLOBS__" line that hides the system's patterns of a type, leaves the
// name refused when the system's patterns give it a refused type. And the
// application is chosen by the type of "x.<extension>": a pattern that gives
// that name a refused type ("x.*", "x.txt") refuses every name of the
// extension, though it matches none of them.
TEST_F(DefaultApps, TheUsersOwnPatternsHideNoRefusedType) {
    const auto mime = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "mime";
    std::filesystem::create_directories(mime);
    const auto folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "patterned folder";
    std::filesystem::create_directories(folder);
    const struct {
        const char* what;
        const char* globs2;
        const char* name;
        bool extensionRefused;  // the default-application request asks by the extension alone
        bool notesRefused = false;  // Notes.txt as well
    } cases[] = {
        {"a literal", "50:text/plain:x.kdelnk\n50:text/plain:plan.kdelnk\n", "Plan.kdelnk", true},
        {"__NOGLOBS__", "50:application/x-desktop:__NOGLOBS__\n", "Plan.kdelnk", true},
        {"both", "50:application/x-sharedlib:__NOGLOBS__\n50:text/plain:libx.so.1\n", "libx.so.1", false},
        // Programs of Windows have an application in the test tree.
        {"x.* outranking every extension", "90:application/x-ms-dos-executable:x.*\n", "Plan.pdf", true, true},
        {"x.* where no extension pattern is", "50:application/x-ms-dos-executable:x.*\n", "Deck.qqzz", true},
        {"a literal x.txt", "50:application/x-ms-dos-executable:x.txt\n", "Plan.txt", true, true},
        {"*.txt", "50:application/x-ms-dos-executable:*.txt\n", "Plan.txt", true, true},
    };
    using Result = NUVDefaultAppHandler::LaunchResult;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(mime / "globs2") << c.globs2;
        const auto path = folder / c.name;
        std::ofstream(path) << "content";
        EXPECT_TRUE(Denylist::isRefusedFileName(c.name));
        EXPECT_EQ(Denylist::isRefusedExtension(fileNameExtension(c.name)), c.extensionRefused);
        EXPECT_EQ(NUVDefaultAppHandler::launchFileWithDefaultApp(path.string()), Result::Refused);
        EXPECT_EQ(Denylist::isRefusedFileName("Notes.txt"), c.notesRefused);
    }
    std::filesystem::remove(mime / "globs2");
}

// The type judgement follows the MIME database's aliases and parents, but the
// parents that ordinary documents share with refused files are never refused.
TEST_F(DefaultApps, RefusedContentTypesCoverAliasesAndDerivedTypesButNoBroadParent) {
    const struct {
        const char* type;
        bool refused;
    } cases[] = {
        {"application/x-deb", true},                        // an alias of the Debian package type
        {"application/x-csh", true},                        // derives from shell scripts
        {"application/vnd.android.package-archive", true},  // derives from Java archives
        {"text/x-python3", true},
        {"application/x-ms-dos-executable", true},
        {"text/plain", false},
        {"application/zip", false},
        {"application/xml", false},
        {"application/octet-stream", false},
        {"text/csv", false},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
        {"application/json", false},            // derives from JavaScript in the MIME database
        {"application/x-ipynb+json", false},    // and so do notebooks
    };
    for (const auto& c : cases) EXPECT_EQ(Denylist::isRefusedContentType(c.type), c.refused) << c.type;
}

// Where several patterns of the MIME database match a name, its type is the
// best match by weight (a web page, not XHTML; a presentation, not a key
// file); among equals, the type the others derive from (JSON, not a JSON
// schema), else GIO's first (a Word template, not a graph). Each opens with
// the application of that type.
TEST_F(DefaultApps, NamesThatSeveralPatternsMatchOpenByTheirBestType) {
    const struct {
        const char* extension;
        const char* type;
        const char* entry;
    } cases[] = {
        {"json", "application/json", "nuv-web.desktop"},
        {".JSON", "application/json", "nuv-web.desktop"},
        {"html", "text/html", "nuv-web.desktop"},
        {"htm", "text/html", "nuv-web.desktop"},
        {"key", "application/vnd.apple.keynote", "nuv-slides.desktop"},
        {"dot", "application/msword-template", "nuv-templates.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_THAT(NUVDefaultAppHandler::contentTypeForExtension(c.extension), Optional(std::string(c.type)));
        EXPECT_THAT(NUVDefaultAppHandler::defaultAppPathForExtension(c.extension),
                    Optional(tree_.entry(c.entry).string()));
        EXPECT_FALSE(Denylist::isRefusedExtension(c.extension));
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

    // Every type a name could be given, the opener's first.
    using V = std::vector<std::string>;
    EXPECT_EQ(gio.contentTypesForExtension("json"), (V{"application/json", "application/schema+json"}));
    EXPECT_EQ(gio.contentTypesForExtension("HTML"), (V{"text/html", "application/xhtml+xml"}));
    EXPECT_EQ(gio.contentTypesForExtension("key"), (V{"application/vnd.apple.keynote", "application/pgp-keys"}));
    EXPECT_EQ(gio.contentTypesForExtension("dot"), (V{"application/msword-template", "text/vnd.graphviz"}));
    EXPECT_EQ(gio.contentTypesForExtension("pm"), (V{"application/x-perl", "application/x-pagemaker"}));
    EXPECT_EQ(gio.contentTypesForExtension("txt"), (V{"text/plain"}));
    EXPECT_EQ(gio.contentTypesForExtension("C"), (V{"text/x-c++src"})) << "a case-sensitive pattern";
    EXPECT_EQ(gio.contentTypesForExtension("c"), (V{"text/x-csrc"}));
    EXPECT_EQ(gio.contentTypesForExtension("qqzz"), V{});
    EXPECT_EQ(gio.contentTypesForExtension("tar.gz"), V{});
    EXPECT_EQ(gio.contentTypesForExtension(std::string("exe\0", 4)), V{});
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

    using Result = NUVDefaultAppHandler::LaunchResult;
    EXPECT_EQ(NUVDefaultAppHandler::launchFileWithDefaultApp((folder / "no extension").string()),
              Result::NoApplication);
    EXPECT_EQ(NUVDefaultAppHandler::launchFileWithDefaultApp((folder / "Deck.qqzz").string()), Result::NoApplication);
    EXPECT_EQ(NUVDefaultAppHandler::launchFileWithDefaultApp((folder / "Setup.exe").string()), Result::Refused);
    EXPECT_EQ(NUVDefaultAppHandler::launchFileWithDefaultApp(std::nullopt), Result::Failed);
    EXPECT_FALSE(NUVDefaultAppHandler::launchFile(document.string(), std::nullopt));
    EXPECT_EQ(NUVDefaultAppHandler::launchFileWithDefaultApp(document.string()), Result::Opened);
    EXPECT_EQ(waitForOpened(1), document.string() + "\n") << "only the file with an extension was opened, once";

    EXPECT_FALSE(NUVDefaultAppHandler::launchFile(document.string(), "/nowhere/missing.desktop"));
    EXPECT_THAT(logTexts(), Contains("[NUVDefaultAppHandler launchFile:withApp:] - file " + document.string() +
                                     " was not successfully opened"));
    EXPECT_THAT(logTexts(), Contains("[NUVDefaultAppHandler launchFile:withApp:] - successfully opened file " +
                                     document.string()));
}

}  // namespace
}  // namespace nuv
