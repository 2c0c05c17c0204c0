// The installer's preference steps in-process: command words, the defaults
// forms on the file preferences store (another store instance plays the other
// programs), rollout number and installation identifier, the allowed-domain
// copy, the file-manager extension retry and the device-identifier check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DeviceId/NuvToolsDeviceIdManager.h"
#include "DeviceId/tests/DeviceIdTestSupport.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerPreferences.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/linux/FilePreferences.h"
#include "platform/testing/FakeExtensionControl.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/FakeSerialNumber.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Prefs = NVInstallerPreferences;

// Domain words the steps read and write. kEdit, kServer and kTrust carry the run and upgrade keys.
// kGroup holds the installation identifier and type. kSafari and kPendra are the domains that
// preferencesDomain yields for the two extension preference paths.
constexpr const char* kServer = "com.nuv.Nuv-Local-Com-Server";
constexpr const char* kEdit = "com.Nuv.Nuv-Edit";
constexpr const char* kTrust = "com.nuv.Nuv-Device-Trust";
constexpr const char* kSafari = "com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension";
constexpr const char* kPendra = "com.Nuv.NuvToolsPendra.PendraExtension";
constexpr const char* kGroup = "T4KQ9WZR2J.com.nuv.tools";

// ---- Command words ----------------------------------------------------------

TEST(CommandWords, SplitAtBlanksThenFilledWhole) {
    // The true flag marks a word that came from a value rather than from the command text. The
    // optional number is set only when the value was an integer.
    const CommandWord v{"", true, std::nullopt};  // a filled word, text set below
    // Copies v and swaps in the text, so each expected filled word carries the true flag and no
    // number.
    auto filled = [&](std::string text) {
        CommandWord w = v;
        w.text = std::move(text);
        return w;
    };
    // Words taken from the command text itself: flag false, no number.
    auto literal = [](std::string text) { return CommandWord{std::move(text), false, std::nullopt}; };
    // Each row gives a template, its values in order and the words expected. Blanks and tabs split
    // only the template: "  a\t%@   b " drops the leading, trailing and repeated blanks to give
    // "a", a placeholder and "b". The value " x  y\n" then fills its word whole, inner blanks and
    // newline kept. An integer fills either %d or %@ and keeps both forms: 42 becomes {"42", true,
    // 42}. An empty template gives no words.
    const struct {
        const char* command;
        std::vector<CommandValue> values;
        std::vector<CommandWord> words;
    } cases[] = {
        {"defaults delete com.Nuv.Nuv-Edit UpgradeDisabled", {},
         {literal("defaults"), literal("delete"), literal("com.Nuv.Nuv-Edit"), literal("UpgradeDisabled")}},
        {"defaults write %@ %@ -array-add %@", {"/h/x.plist", "Domains", "a'b; touch x #"},
         {literal("defaults"), literal("write"), filled("/h/x.plist"), filled("Domains"), literal("-array-add"),
          filled("a'b; touch x #")}},
        {"  a\t%@   b ", {" x  y\n"}, {literal("a"), filled(" x  y\n"), literal("b")}},
        {"%@ %@", {"", "-bool"}, {filled(""), filled("-bool")}},
        {"w %d", {std::int64_t{42}}, {literal("w"), CommandWord{"42", true, 42}}},
        {"w %@", {std::int64_t{-7}}, {literal("w"), CommandWord{"-7", true, -7}}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Error error;
        // On failure the result is empty and the reason is written through the error pointer; the
        // assertion prints it.
        const auto words = fillCommand(c.command, c.values, &error);
        ASSERT_TRUE(words) << error.message;
        EXPECT_EQ(*words, c.words);
    }
    // commandText joins the words with single blanks and adds no quoting. The value with a quote
    // and a semicolon comes back verbatim, in the same form as the "running command:" log lines
    // further down.
    EXPECT_EQ(commandText(*fillCommand("defaults write %@ %@ -array-add %@", {"/p.plist", "Domains", "a'b; touch x #"})),
              "defaults write /p.plist Domains -array-add a'b; touch x #");

    // Each row must fail with a message. Rows cover a value count that differs either way, a text
    // given for %d, and a placeholder that is not a whole word, either after letters or glued to
    // another placeholder.
    const struct {
        const char* command;
        std::vector<CommandValue> values;
    } refused[] = {
        {"%@ %@", {"a"}},                 // too few values
        {"%@", {"a", "b"}},               // too many
        {"x", {"v"}},                     // values without a place
        {"%d", {"12"}},                   // a text for a number
        {"a%@", {"x"}},                   // a placeholder inside a word
        {"defaults read %@%@", {"a", "b"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        Error error;
        EXPECT_FALSE(fillCommand(c.command, c.values, &error));
        EXPECT_FALSE(error.message.empty());
    }
}

// A bare domain comes back unchanged, and a .plist path gives its file stem. The two extension
// path constants therefore give kPendra and kSafari.
TEST(CommandWords, DomainWordsAndContainerFiles) {
    EXPECT_EQ(Prefs::preferencesDomain("com.Nuv.Nuv-Edit"), "com.Nuv.Nuv-Edit");
    EXPECT_EQ(Prefs::preferencesDomain(Prefs::kPendraSafariExtensionPreferencesPath), kPendra);
    EXPECT_EQ(Prefs::preferencesDomain(Prefs::kSafariExtensionPreferencesPath), kSafari);
    EXPECT_EQ(Prefs::preferencesDomain("/home/u/Library/Containers/x/Data/Library/Preferences/a.b.plist"), "a.b");
    // No domain for an empty word, "..", a relative path, a .plist with an empty stem, another
    // extension, or a bare directory.
    for (const char* none : {"", "..", "a/b", "/x/.plist", "/x/file.txt", "~/", "/"})
        EXPECT_FALSE(Prefs::preferencesDomain(none)) << none;
}

// ---- The steps over a preferences store --------------------------------------

class PreferenceSteps : public ::testing::Test {
protected:
    // Both global registries are reset so no earlier test's preferences or device identifier leak
    // in. store_ and other_ are two stores over the same folders and host. The steps and Platform
    // use store_, and other_ plays the other programs. Debug logging and the capturing sink let
    // tests count logged lines.
    void SetUp() override {
        Platform::reset();
        NuvToolsDeviceIdManager::reset();
        folders_ = testing::makeTestFolders(root_.path());
        Platform::setFolders(folders_);
        store_ = std::make_shared<FilePreferences>(folders_, "testhost");
        other_ = std::make_shared<FilePreferences>(folders_, "testhost");
        Platform::setPreferences(store_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
        LogFacility::shared().addSink(sink_);

        // Every side effect is a recorder. sleep only notes the duration, uniformRandom notes its
        // bound and returns random_, and the launch and agent hooks note their argument.
        // deviceIdCheck fails the test if called, because only the device test supplies its own.
        Prefs::Collaborators c;
        c.preferences = store_;
        c.runningApplications = applications_;
        c.extensionControl = extensions_;
        c.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
        c.uniformRandom = [this](std::uint32_t bound) {
            bounds_.push_back(bound);
            return random_;
        };
        c.launchApp = [this](const std::string& path) { launched_.push_back(path); };
        c.deleteLaunchAgent = [this](const std::string& id) { agentsDeleted_.push_back(id); };
        c.deviceIdCheck = [] { ADD_FAILURE() << "no device check expected"; };
        steps_ = std::make_unique<Prefs>(std::move(c));
    }
    // Sinks and the log level are restored before the registries are reset, so the next test
    // starts from the same state SetUp expects.
    void TearDown() override {
        LogFacility::shared().removeAllSinks();
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
        NuvToolsDeviceIdManager::reset();
        Platform::reset();
    }

    // What another program wrote or reads: a store of its own, read afresh.
    void write(const char* domain, const char* key, const plist::Value& value) {
        // Writes through other_, so the value reaches the files store_ reads. ASSERT stops the
        // test if the seeding write fails.
        ASSERT_TRUE(other_->setValue(key, value, domain, PreferenceUser::Current, PreferenceHost::Any));
    }
    // Synchronizes other_ first so the read sees what store_ has written, not a value other_
    // already held.
    std::optional<plist::Value> stored(const char* domain, const char* key) {
        other_->synchronize(domain);
        return other_->copyValue(key, domain, PreferenceUser::Current, PreferenceHost::Any);
    }
    // Flushes first so buffered lines are included.
    std::vector<std::string> logLines() {
        LogFacility::shared().flush();
        return sink_->texts();
    }
    // Counts whole lines equal to the text; a line that only contains it does not count.
    long count(const std::string& text) {
        const auto lines = logLines();
        return std::count(lines.begin(), lines.end(), text);
    }

    // Blanks and a quote in every path: a value is never split or interpreted.
    testing::TemporaryDirectory root_{"nuv prefs's home"};
    std::shared_ptr<XdgFolders> folders_;
    std::shared_ptr<FilePreferences> store_, other_;
    std::shared_ptr<testing::FakeRunningApplications> applications_ = std::make_shared<testing::FakeRunningApplications>();
    std::shared_ptr<testing::FakeExtensionControl> extensions_ = std::make_shared<testing::FakeExtensionControl>();
    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
    std::unique_ptr<Prefs> steps_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::vector<std::uint32_t> bounds_;
    // What uniformRandom returns; tests set it before each call that draws.
    std::uint32_t random_ = 0;
    std::vector<std::string> launched_, agentsDeleted_;
};

// Each `defaults` form on a domain another program keeps; a value filled in
// is data even where it looks like an option.
TEST_F(PreferenceSteps, DefaultsFormsOnTheStore) {
    // Keep checks that unrelated keys survive. List is an array to append to. Text is a non-array
    // that -array-add replaces with a new one-element array.
    write(kEdit, "Keep", plist::Value("kept"));
    write(kEdit, "List", plist::Array{plist::Value("a")});
    write(kEdit, "Text", plist::Value("not a list"));
    // Rows run in order on one store. N is written as 42 and later deleted. B is false before the
    // "maybe" row, whose refused -bool leaves it false. An unknown option writes nothing.
    // "../evil" names no domain, so Keep stays. "sh" is not run at all, so its quoted defaults
    // command never deletes Keep.
    const struct {
        const char* command;
        std::vector<CommandValue> values;
        const char* key;
        std::optional<plist::Value> after;
    } cases[] = {
        {"defaults write com.Nuv.Nuv-Edit %@ %d", {"N", std::int64_t{42}}, "N", plist::Value(42)},
        {"defaults write com.Nuv.Nuv-Edit %@ %@", {"T", "-bool"}, "T", plist::Value("-bool")},
        {"defaults write com.Nuv.Nuv-Edit %@ -bool false", {"B"}, "B", plist::Value(false)},
        {"defaults write com.Nuv.Nuv-Edit %@ -bool %@", {"B", "maybe"}, "B", plist::Value(false)},  // refused
        {"defaults write com.Nuv.Nuv-Edit %@ -array-add %@", {"List", "b c"}, "List",
         plist::Array{plist::Value("a"), plist::Value("b c")}},
        {"defaults write com.Nuv.Nuv-Edit %@ -array-add %@", {"New", "x"}, "New", plist::Array{plist::Value("x")}},
        {"defaults write com.Nuv.Nuv-Edit %@ -array-add %@", {"Text", "x"}, "Text", plist::Array{plist::Value("x")}},
        {"defaults write com.Nuv.Nuv-Edit %@ -frob x", {"F"}, "F", std::nullopt},  // unknown option
        {"defaults delete com.Nuv.Nuv-Edit %@", {"N"}, "N", std::nullopt},
        {"defaults delete com.Nuv.Nuv-Edit %@", {"Absent"}, "Absent", std::nullopt},
        {"defaults delete %@ %@", {"../evil", "Keep"}, "Keep", plist::Value("kept")},  // no such domain
        {"sh -c %@", {"defaults delete com.Nuv.Nuv-Edit Keep"}, "Keep", plist::Value("kept")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Writes and deletes print nothing.
        EXPECT_EQ(steps_->runCommand(c.command, c.values), "");
        EXPECT_EQ(stored(kEdit, c.key), c.after);
    }
    EXPECT_EQ(stored(kEdit, "Keep"), plist::Value("kept")) << "other keys stay";

    // Reads print the value's text and hand the value itself over.
    std::optional<plist::Value> value;
    // A read prints the value's text plus a newline and hands the value back; false prints "0". A
    // missing key prints nothing and empties the out value.
    EXPECT_EQ(steps_->runCommand("defaults read %@ %@", {kEdit, "Keep"}, &value), "kept\n");
    EXPECT_EQ(value, plist::Value("kept"));
    EXPECT_EQ(steps_->runCommand("defaults read %@ %@", {kEdit, "B"}, &value), "0\n");
    EXPECT_EQ(steps_->runCommand("defaults read %@ %@", {kEdit, "Missing"}, &value), "");
    EXPECT_FALSE(value);

    // The logged command ends with the filled "-bool" as a plain word. Deleting an absent key logs
    // the defaults-style message without failing the step.
    const auto lines = logLines();
    EXPECT_THAT(lines, ::testing::Contains("running command: defaults write com.Nuv.Nuv-Edit T -bool"));
    EXPECT_THAT(lines, ::testing::Contains("sh: command not found"));
    EXPECT_THAT(lines, ::testing::Contains(
                           "defaults: the domain/default pair of (com.Nuv.Nuv-Edit, Absent) does not exist"));
}

// setRolloutId asks for a number below 100 and stores it plus one, so draws of 0 and 99 give 1 and
// 100. The range is therefore 1 to 100, stored as an integer. Each set logs its own number, so the
// command for 100 and the message for 1 appear once each.
TEST_F(PreferenceSteps, RolloutNumber) {
    EXPECT_EQ(steps_->readRolloutId(), "") << "none stored";

    random_ = 0;
    EXPECT_EQ(steps_->setRolloutId(), "1");
    random_ = 99;
    EXPECT_EQ(steps_->setRolloutId(), "100");
    EXPECT_THAT(bounds_, ElementsAre(100u, 100u));
    EXPECT_EQ(stored(kEdit, "RolloutID"), plist::Value(100)) << "an integer, as the updater reads it";
    EXPECT_EQ(steps_->readRolloutId(), "100");
    EXPECT_EQ(count("running command: defaults write com.Nuv.Nuv-Edit RolloutID 100"), 1);
    EXPECT_EQ(count("Setting RollOutId for Canary 1"), 1);

    // An integer or a text both read back as digits. Trailing newlines are dropped, so "17\n\n"
    // gives "17". Any other kind reads as none.
    write(kEdit, "RolloutID", plist::Value(42));
    EXPECT_EQ(steps_->readRolloutId(), "42");
    write(kEdit, "RolloutID", plist::Value("17\n\n"));  // text another program wrote
    EXPECT_EQ(steps_->readRolloutId(), "17");
    write(kEdit, "RolloutID", plist::Array{plist::Value(1), plist::Value(2)});
    EXPECT_EQ(steps_->readRolloutId(), "") << "no other kind is a rollout number";

    steps_->removeRolloutId();
    EXPECT_FALSE(stored(kEdit, "RolloutID"));
    EXPECT_EQ(steps_->readRolloutId(), "");
}

// With no identifier stored, an uppercase version-4 UUID is made and kept in kGroup. Later calls
// return any stored text unchanged. A stored value of another kind is replaced by a fresh
// 36-character identifier.
TEST_F(PreferenceSteps, InstallationIdentifierAndType) {
    const std::string id = steps_->saveInstallationID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    EXPECT_EQ(stored(kGroup, "installationID"), plist::Value(id));
    EXPECT_EQ(steps_->saveInstallationID(), id);

    write(kGroup, "installationID", plist::Value("written-by-another"));
    EXPECT_EQ(steps_->saveInstallationID(), "written-by-another");
    EXPECT_EQ(stored(kGroup, "installationID"), plist::Value("written-by-another")) << "never replaced";

    write(kGroup, "installationID", plist::Value(plist::Data{1, 2}));
    const std::string replaced = steps_->saveInstallationID();
    EXPECT_EQ(replaced.size(), 36u) << "a value no reader takes for an identifier";
    EXPECT_EQ(stored(kGroup, "installationID"), plist::Value(replaced));

    // hasInstallationType is false until saveInstallationType writes "Dmg".
    EXPECT_FALSE(steps_->hasInstallationType());
    steps_->saveInstallationType();
    EXPECT_TRUE(steps_->hasInstallationType());
    EXPECT_EQ(stored(kGroup, "installationType"), plist::Value("Dmg"));
}

// Each run domain gets SubsequentRun true and an unrelated Other, to show the steps touch only
// their own keys.
TEST_F(PreferenceSteps, InstallAndRemovalKeys) {
    for (const char* domain : {kEdit, kServer, kTrust}) {
        write(domain, "SubsequentRun", plist::Value(true));
        write(domain, "Other", plist::Value(1));
    }
    write(kEdit, "UpgradeDisabled", plist::Value(true));
    write(kEdit, "AutoUpgradeTrack", plist::Value("beta"));
    for (const char* domain : {kServer, kSafari, kPendra}) write(domain, "Domains", plist::Array{plist::Value("d")});

    // enableAutoUpdate deletes UpgradeDisabled, and resetSubsequentRunKeys sets SubsequentRun to
    // false in all three run domains.
    steps_->enableAutoUpdate();
    steps_->resetSubsequentRunKeys();
    EXPECT_FALSE(stored(kEdit, "UpgradeDisabled"));
    for (const char* domain : {kEdit, kServer, kTrust}) EXPECT_EQ(stored(domain, "SubsequentRun"), plist::Value(false));

    // After these three steps, SubsequentRun is gone while Other stays. The launch agents are
    // deleted in the order kEdit, kServer, kTrust. The release track key is gone, and Domains is
    // gone from all three domains.
    steps_->removeLoginItems();
    steps_->removeReleaseTrackUserDefault();
    steps_->removeAllowedDomains();
    for (const char* domain : {kEdit, kServer, kTrust}) {
        EXPECT_FALSE(stored(domain, "SubsequentRun")) << domain;
        EXPECT_EQ(stored(domain, "Other"), plist::Value(1)) << domain;
    }
    EXPECT_THAT(agentsDeleted_, ElementsAre(kEdit, kServer, kTrust));
    EXPECT_FALSE(stored(kEdit, "AutoUpgradeTrack"));
    for (const char* domain : {kServer, kSafari, kPendra}) EXPECT_FALSE(stored(domain, "Domains")) << domain;
    // Pendra's list is deleted through its container plist under the home folder. The path is
    // logged verbatim even though the home holds blanks and a quote.
    const std::string home = folders_->home().string();
    EXPECT_EQ(count("running command: defaults delete " + home +
                    "/Library/Containers/com.Nuv.NuvToolsPendra.PendraExtension/Data/Library/Preferences/"
                    "com.Nuv.NuvToolsPendra.PendraExtension.plist Domains"),
              1);
}

// The server's list reaches PendraExtension element by element, as data: no
// character of a domain runs, splits or quotes anything.
TEST_F(PreferenceSteps, AllowedDomainsCopiedAsData) {
    // The server list mixes shell-looking text, inner blanks, an option-looking word and two
    // non-text elements. copied is that list with the non-texts dropped, in the same order.
    const plist::Array hostile{plist::Value("a'b; touch x #"), plist::Value("  two  words "),
                               plist::Value("$(touch y) `touch z`"), plist::Value(5),
                               plist::Value(plist::Array{plist::Value("nested")}), plist::Value("-bool"),
                               plist::Value("*.ok.test")};
    const plist::Array copied{plist::Value("a'b; touch x #"), plist::Value("  two  words "),
                              plist::Value("$(touch y) `touch z`"), plist::Value("-bool"), plist::Value("*.ok.test")};
    const fs::path pendra = root_.path() / "Nuv Tools Pendra.app";
    // Each row gives the server's list, Pendra's list before and after, the install path, and
    // whether that path is launched. Pendra keeps a list that has text elements. A non-list, or a
    // list with no texts, counts as none: the server's texts are appended, so [1] becomes [1,
    // "s"]. A server with no usable texts writes nothing and launches nothing. Without a path the
    // copy still happens but nothing launches.
    const struct {
        const char* name;
        std::optional<plist::Value> server, pendraBefore, pendraAfter;
        std::optional<fs::path> path;
        bool launched;
    } cases[] = {
        {"copied when Pendra has none", plist::Value(hostile), std::nullopt, plist::Value(copied), pendra, true},
        {"kept when Pendra has some", plist::Value(hostile), plist::Value(plist::Array{plist::Value("own")}),
         plist::Value(plist::Array{plist::Value("own")}), pendra, true},
        {"Pendra's non-list is none", plist::Value(plist::Array{plist::Value("s")}), plist::Value("text"),
         plist::Value(plist::Array{plist::Value("s")}), pendra, true},
        {"Pendra's list of non-texts is none", plist::Value(plist::Array{plist::Value("s")}),
         plist::Value(plist::Array{plist::Value(1)}), plist::Value(plist::Array{plist::Value(1), plist::Value("s")}),
         pendra, true},
        {"no install path: copied, not launched", plist::Value(plist::Array{plist::Value("s")}), std::nullopt,
         plist::Value(plist::Array{plist::Value("s")}), std::nullopt, false},
        {"server without domains", std::nullopt, std::nullopt, std::nullopt, pendra, false},
        {"server's empty list", plist::Value(plist::Array{}), std::nullopt, std::nullopt, pendra, false},
        {"server's non-list", plist::Value("a.test"), std::nullopt, std::nullopt, pendra, false},
        {"server's list of non-texts", plist::Value(plist::Array{plist::Value(1)}), std::nullopt, std::nullopt, pendra,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are written through other_ before each row, so no row starts from the previous
        // row's lists.
        other_->setValue("Domains", c.server, kServer, PreferenceUser::Current, PreferenceHost::Any);
        other_->setValue("Domains", c.pendraBefore, kPendra, PreferenceUser::Current, PreferenceHost::Any);
        launched_.clear();
        steps_->checkAllowedDomainsAndLaunchPendra(c.path);
        EXPECT_EQ(stored(kPendra, "Domains"), c.pendraAfter);
        EXPECT_EQ(launched_, c.launched ? std::vector<std::string>{pendra.string()} : std::vector<std::string>{});
    }
    // Nothing ran: no file of the domains' words appeared anywhere near.
    for (const fs::path& folder : {fs::current_path(), root_.path(), folders_->home()})
        for (const char* name : {"x", "y", "z"}) EXPECT_FALSE(fs::exists(folder / name)) << folder / name;
    // Elements are appended one command each; the first one is logged verbatim as a single final
    // word.
    EXPECT_EQ(count("running command: defaults write " + folders_->home().string() +
                    "/Library/Containers/com.Nuv.NuvToolsPendra.PendraExtension/Data/Library/Preferences/"
                    "com.Nuv.NuvToolsPendra.PendraExtension.plist Domains -array-add a'b; touch x #"),
              1);
    // Each list reads as the server reads its own: the text elements of a list.
    write(kPendra, "Domains", plist::Array{plist::Value("s"), plist::Value(3)});
    // With false the call reads the list just written to kPendra, keeping only its text elements.
    EXPECT_EQ(steps_->getAllowedDomainsFromComServer(false), std::vector<std::string>{"s"});
}

// ---- The file-manager extension ---------------------------------------------

TEST_F(PreferenceSteps, ExtensionRetry) {
    // startsAt is the use request on whose arrival the fake process appears. uses and sleeps are
    // the request and 1-second sleep counts expected. For {3,3,2}: use 1 fails and sleeps, use 2
    // fails and sleeps, and use 3 finds the process. When it never appears, all five uses fail and
    // each is followed by a sleep. A process of another installation does not count.
    const std::string id = Prefs::kFinderExtensionBundleIdentifier;
    const struct {
        int startsAt;  // the "use" after which the extension runs; 0: never
        int uses;
        std::size_t sleeps;
        bool anotherInstallationsRuns = false;  // it is not ours
    } cases[] = {{1, 1, 0}, {3, 3, 2}, {0, 5, 5}, {0, 5, 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startsAt);
        SCOPED_TRACE(c.anotherInstallationsRuns);
        applications_->removeAll();
        if (c.anotherInstallationsRuns) {
            RunningApplication other;
            other.processIdentifier = 800;
            other.bundleIdentifier = id;
            other.localizedName = "NuvEditFinderExtension";
            other.ofAnotherInstallation = true;
            applications_->add(other);
        }
        sleeps_.clear();
        // A fresh sink and extension control per row, so counts and requests belong to this row
        // alone.
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        extensions_ = std::make_shared<testing::FakeExtensionControl>();
        int uses = 0;
        // Counts only use requests. On the startsAt-th it adds a process with the extension's
        // identifier that has not finished launching.
        extensions_->onRequest([&](const testing::FakeExtensionControl::Request& request) {
            if (request.use && ++uses == c.startsAt) {
                RunningApplication app;
                app.processIdentifier = 900;
                app.bundleIdentifier = id;
                app.localizedName = "NuvEditFinderExtension";
                applications_->add(app, /*finishedLaunching=*/false);  // still launching counts
            }
        });
        // Built per row because extensions_ is replaced; this test draws no random numbers and
        // launches nothing.
        Prefs::Collaborators collaborators;
        collaborators.preferences = store_;
        collaborators.runningApplications = applications_;
        collaborators.extensionControl = extensions_;
        collaborators.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
        Prefs steps(collaborators);

        steps.enableFinderSyncExtensionWithRetry();

        // One non-use request comes first, then one use request per attempt.
        std::vector<testing::FakeExtensionControl::Request> expected{{false, id}};
        for (int i = 0; i < c.uses; ++i) expected.push_back({true, id});
        EXPECT_EQ(extensions_->requests(), expected);
        EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(c.sleeps, 1s));
        // Attempt lines run from 1 to uses, each once. Exactly one of the success and failure
        // lines appears, and the kill is logged once per run.
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(count("[NVInstallManager enableFinderSyncExtensionWithRetry] Attempt number: " +
                            std::to_string(i)),
                      i <= c.uses ? 1 : 0);
        EXPECT_EQ(count("[NVInstallManager enableFinderSyncExtensionWithRetry] NuvEditFinderExtension has been "
                        "successfully enabled"),
                  c.startsAt ? 1 : 0);
        EXPECT_EQ(count("[NVInstallManager enableFinderSyncExtensionWithRetry] NuvEditFinderExtension failed to be "
                        "enabled"),
                  c.startsAt ? 0 : 1);
        EXPECT_EQ(count("running command: pluginkit -e use -i com.Nuv.Nuv-Edit.NuvEditFinderExtension"), c.uses);
        EXPECT_EQ(count("running command: killall -9 NuvEditFinderExtension"), 1);
    }
}

// Of pids 101 to 105, only the two with the exact, case-matching name are force-ended. A lowercase
// name, a suffixed name and an unrelated name are left alone.
TEST_F(PreferenceSteps, KillEndsExactlyTheNamedProcesses) {
    int pid = 100;
    for (const char* name : {"NuvEditFinderExtension", "nuveditfinderextension", "NuvEditFinderExtension2",
                             "NuvEditFinderExtension", "Nuv Edit"}) {
        RunningApplication app;
        app.processIdentifier = ++pid;
        app.localizedName = name;
        applications_->add(app);
    }
    steps_->killFinderSyncExtensionProcess();
    EXPECT_THAT(applications_->forceTerminated(), ElementsAre(101, 104));
    EXPECT_TRUE(applications_->terminated().empty()) << "no polite request: -9";
    // A second call finds no match and logs the killall-style message instead of ending anything.
    steps_->killFinderSyncExtensionProcess();
    EXPECT_THAT(logLines(), ::testing::Contains("killall: no matching processes belonging to you were found"));
}

// A fixed serial, a semaphore name unique to this test and a 5-second wait limit. recordSink
// gathers every record the manager would send.
TEST_F(PreferenceSteps, DeviceIdentifierCheckRecordsNothing) {
    Platform::set<SerialNumber>(std::make_shared<FakeSerialNumber>("SER1"));
    NuvToolsDeviceIdManager::Settings settings;
    settings.semaphoreName = deviceidtest::uniqueSemaphoreName("installer");
    settings.semaphoreWaitLimit = 5s;
    std::vector<MetricParams> records;
    settings.recordSink = [&](const MetricParams& fields) { records.push_back(fields); };
    Prefs::Collaborators collaborators;
    collaborators.preferences = store_;
    // The hook initializes and shuts down the manager; generateDeviceID is expected to run it.
    collaborators.deviceIdCheck = [&] {
        NuvToolsDeviceIdManager::init(settings);
        NuvToolsDeviceIdManager::shutdown();
    };
    // The named semaphore is unlinked afterwards so it does not outlive the test.
    Prefs(collaborators).generateDeviceID();
    ::sem_unlink(settings.semaphoreName.c_str());

    // The identifier stays readable after shutdown, in lowercase UUID form. The two record calls
    // that follow add nothing to records.
    const std::string id = NuvToolsDeviceIdManager::getDeviceId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
    NuvToolsDeviceIdManager::recordMetrics();
    NuvToolsDeviceIdManager::recordMetricWithMacSerialNumber();
    EXPECT_TRUE(records.empty()) << "the installer's build has no collector";
}

}  // namespace
}  // namespace nuv
