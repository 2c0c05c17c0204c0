// The two system facts the metric records carry: the operating-system version
// and the preferred language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/OperatingSystem.h"
#include "platform/PreferredLanguages.h"
#include "platform/linux/EnvironmentPreferredLanguages.h"
#include "platform/linux/OsReleaseOperatingSystem.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// VERSION_ID counts only as a whole key at the start of a line, after optional blanks; commented
// or prefixed keys do not. Double or single quotes are stripped and a backslash escape is undone.
// The text then splits on dots into at most three numbers: missing parts read 0, a non-number
// reads 0, leading digits count, and 99999999999 is clamped to the int maximum.
TEST(MetricBuildersSystemInfo, VersionIdBecomesMajorMinorPatch) {
    const struct {
        const char* osRelease;
        const char* text;
        OperatingSystemVersion version;
    } table[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
         "12", {12, 0, 0}},
        {"VERSION_ID=22.04\n", "22.04", {22, 4, 0}},
        {"  VERSION_ID='3.18.4'\r\n", "3.18.4", {3, 18, 4}},
        {"VERSION_ID=\"1.2.3.4\"\n", "1.2.3.4", {1, 2, 3}},
        {"VERSION_ID=\"12\\\"x\"\n", "12\"x", {12, 0, 0}},
        {"VERSION_ID=rolling\n", "rolling", {0, 0, 0}},
        {"VERSION_ID=99999999999\n", "99999999999", {2147483647, 0, 0}},
        {"NAME=Debian\nXVERSION_ID=7\n# VERSION_ID=8\n", "", {0, 0, 0}},
        {"", "", {0, 0, 0}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.osRelease);
        EXPECT_EQ(versionIdFromOsRelease(row.osRelease), row.text);
        EXPECT_EQ(parseOperatingSystemVersion(row.text), row.version);
    }
}

// Paths are tried in order and the first that exists is read; with none, the text is empty and
// every part is 0.
TEST(MetricBuildersSystemInfo, OsReleaseIsReadFromTheFirstFileThatExists) {
    testing::TemporaryDirectory dir;
    const auto missing = dir.path() / "etc-os-release";
    const auto present = dir.path() / "usr-lib-os-release";
    std::ofstream(present) << "ID=debian\nVERSION_ID=\"12\"\n";

    OsReleaseOperatingSystem fallback({missing, present});
    EXPECT_EQ(fallback.productVersion(), "12");
    EXPECT_EQ(fallback.operatingSystemVersion(), (OperatingSystemVersion{12, 0, 0}));

    OsReleaseOperatingSystem none({missing});
    EXPECT_EQ(none.productVersion(), "");
    EXPECT_EQ(none.operatingSystemVersion(), (OperatingSystemVersion{0, 0, 0}));
}

// LANGUAGE, a colon list, wins when it has a non-empty item. Otherwise a non-empty LC_ALL,
// LC_MESSAGES or LANG gives one language, with LANG used last. The encoding after the dot and the
// modifier after @ are dropped, an underscore becomes a hyphen, and C or POSIX, with or without
// encoding, reads as en.
TEST(MetricBuildersSystemInfo, PreferredLanguageFollowsTheLocaleVariables) {
    using Env = std::map<std::string, std::string>;
    const struct {
        Env env;
        std::vector<std::string> languages;
    } table[] = {
        {{{"LANGUAGE", "en_GB:fr"}, {"LANG", "de_DE.UTF-8"}}, {"en-GB", "fr"}},
        {{{"LANGUAGE", ""}, {"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"pt-BR"}},
        {{{"LANGUAGE", "::"}, {"LC_MESSAGES", "sr_RS.UTF-8@latin"}, {"LANG", "de_DE"}}, {"sr-RS"}},
        {{{"LC_ALL", ""}, {"LANG", "de_DE.ISO-8859-1@euro"}}, {"de-DE"}},
        {{{"LANG", "C"}}, {"en"}},
        {{{"LANG", "POSIX"}}, {"en"}},
        {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR"}}, {"en"}},
        {{}, {}},
    };
    for (const auto& row : table) {
        // The lookup reads a copy of the row's map in place of the real environment.
        EnvironmentPreferredLanguages adapter([env = row.env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(adapter.preferredLanguages(), row.languages)
            << (row.env.empty() ? "no variables" : row.env.begin()->second);
    }
}

// A hyphen or an underscore separates the parts. A four-letter second part is a script, the region
// is upper-cased, and a variant after the region is ignored. A non-alphabetic first part reads as
// an empty language. Blanks, dots and the empty string give no components.
TEST(MetricBuildersSystemInfo, LocaleIdentifiersSplitIntoTheirComponents) {
    const struct {
        const char* identifier;
        std::optional<LocaleComponents> components;
    } table[] = {
        {"en-GB", LocaleComponents{"en", "", "GB"}},
        {"en_gb", LocaleComponents{"en", "", "GB"}},
        {"fr", LocaleComponents{"fr", "", ""}},
        {"zh-Hans-CN", LocaleComponents{"zh", "Hans", "CN"}},
        {"es-419", LocaleComponents{"es", "", "419"}},
        {"ca-ES-valencia", LocaleComponents{"ca", "", "ES"}},
        {"-GB", LocaleComponents{"", "", "GB"}},
        {"1-GB", LocaleComponents{"", "", "GB"}},
        {"en GB", std::nullopt},
        {"en_GB.UTF-8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : table)
        EXPECT_EQ(componentsFromLocaleIdentifier(row.identifier), row.components) << row.identifier;
}

}  // namespace
}  // namespace nuv
