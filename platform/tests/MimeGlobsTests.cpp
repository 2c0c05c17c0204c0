/*
 * Tests how file names map to MIME types through globs2 files in two folders, the user's listed
 * before the system's. Each test's fixture writes both files into a temporary folder, and a test
 * may overwrite them before it builds a MimeGlobs. matches() gives the types used to choose an
 * application, best first; a user's __NOGLOBS__ hides that type's system patterns there.
 * everyMatch() also keeps every hidden pattern that matches the whole name. A globs2 file that is
 * changed or removed after the MimeGlobs is built is seen on the next lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/MimeGlobs.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Two database folders, the user's over the system's, each a globs2 file.
class MimeGlobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders must exist before write(), because an ofstream does not create missing
        // folders.
        fs::create_directories(user());
        fs::create_directories(system());
        write(system(),
              "# a comment\n"
              "80:text/html:*.html\n"
              "50:application/xhtml+xml:*.html\n"
              "50:application/json:*.json\n"
              "50:application/schema+json:*.json\n"
              "50:application/gzip:*.gz\n"
              "50:application/x-compressed-tar:*.tar.gz\n"
              "50:text/x-c++src:*.C:cs\n"
              "50:text/x-csrc:*.c:cs\n"
              "50:text/x-makefile:makefile\n"
              "50:text/plain:*.mk\n"
              "50:application/x-troff-man:*.[1-9]\n"
              "10:text/x-readme:readme*\n"
              "50:application/x-old:*.old\n"
              "50:application/x-kept:*.kept\n"
              "bad line\n"
              "x:text/plain:*.bad\n");
        // The user's folder replaces the old type's patterns and adds its own.
        write(user(),
              "50:application/x-old:__NOGLOBS__\n"
              "60:application/x-old:*.new\n"
              "40:application/x-mine:*.kept\n");
    }

    fs::path user() const { return folder_.path() / "user/mime"; }
    fs::path system() const { return folder_.path() / "system/mime"; }
    // The file is truncated on open, so each call replaces the folder's whole database.
    static void write(const fs::path& folder, const std::string& text) { std::ofstream(folder / "globs2") << text; }

    // Keeps only the type names, in the order matches() ranked them, so whole rankings compare at
    // once.
    std::vector<std::string> types(MimeGlobs& globs, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& match : globs.matches(name)) out.push_back(match.type);
        return out;
    }

    testing::TemporaryDirectory folder_;
};

using V = std::vector<std::string>;

TEST_F(MimeGlobsTest, EveryMatchingTypeBestFirst) {
    MimeGlobs globs({user(), system()});
    // For README.3, *.[1-9] at weight 50 comes before readme* at weight 10, which matches without
    // regard to case.
    const struct {
        const char* name;
        V types;
    } cases[] = {
        {"x.html", {"text/html", "application/xhtml+xml"}},        // by weight
        {"X.HTML", {"text/html", "application/xhtml+xml"}},        // without regard to case
        {"x.json", {"application/json", "application/schema+json"}},  // equals in the database's order
        {"a.tar.gz", {"application/x-compressed-tar", "application/gzip"}},  // the longer pattern first
        {"x.C", {"text/x-c++src"}},                                 // case-sensitive patterns
        {"x.c", {"text/x-csrc"}},
        {"Makefile", {"text/x-makefile"}},  // a literal wins over every other pattern
        {"makefile.mk", {"text/plain"}},
        {"page.3", {"application/x-troff-man"}},
        {"README.3", {"application/x-troff-man", "text/x-readme"}},
        {"x.old", {}},                                        // dropped by the user's folder
        {"x.new", {"application/x-old"}},
        {"x.kept", {"application/x-kept", "application/x-mine"}},
        {"x.bad", {}},
        {"x.qqzz", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(types(globs, c.name), c.types) << c.name;
    // The explicit length of 11 keeps the NUL in the string. Built from a plain C string, the name
    // would stop at "x.json" and match application/json.
    EXPECT_EQ(types(globs, std::string("x.json\0.exe", 11)), V{}) << "a name with a NUL is no name";

    const auto matches = globs.matches("x.html");
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].weight, 80);
    // "*.html" is six characters long, the length the ranking uses between equal weights.
    EXPECT_EQ(matches[0].patternLength, 6u);
}

// What a name could be, for judging it: every pattern of every folder that
// matches the whole name counts, whatever outranks or hides it when the
// name's application is chosen.
TEST_F(MimeGlobsTest, EveryMatchHidesNoPatternOfTheWholeName) {
    // Both writes replace the files from SetUp, and they happen before the MimeGlobs below reads
    // anything.
    write(system(),
          "60:application/x-sharedlib:*.so.[0-9]*\n"
          "50:application/x-sharedlib:*.so\n"
          "50:application/x-troff-man:*.[1-9]\n"
          "50:application/x-desktop:*.kdelnk\n"
          "50:text/plain:*.txt\n");
    write(user(),
          "50:application/x-desktop:__NOGLOBS__\n"
          "50:text/plain:x.kdelnk\n"
          "50:text/plain:plan.kdelnk\n"
          "20:text/x-mine:*.1\n");
    MimeGlobs globs({user(), system()});
    const auto every = [&](const std::string& name) {
        std::vector<std::string> out;
        for (const auto& match : globs.everyMatch(name)) out.push_back(match.type);
        return out;
    };
    // For libx.so.1, the matches are ranked by weight: *.so.[0-9]* at 60, then *.[1-9] at 50, then
    // the user's *.1 at 20.
    const struct {
        const char* name;
        V chosen;  // matches(): what the application is chosen by
        V every;   // everyMatch()
    } cases[] = {
        {"libx.so.1", {"application/x-sharedlib", "application/x-troff-man", "text/x-mine"},
         {"application/x-sharedlib", "application/x-troff-man", "text/x-mine"}},
        {"Plan.kdelnk", {"text/plain"}, {"text/plain", "application/x-desktop"}},  // a literal, then the hidden
        {"PLAN.KDELNK", {"text/plain"}, {"text/plain", "application/x-desktop"}},
        {"Other.kdelnk", {}, {"application/x-desktop"}},  // hidden by the user's __NOGLOBS__
        {"libx.so", {"application/x-sharedlib"}, {"application/x-sharedlib"}},
        {"notes.txt", {"text/plain"}, {"text/plain"}},
        {"x.qqzz", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(types(globs, c.name), c.chosen) << c.name;
        EXPECT_EQ(every(c.name), c.every) << c.name;
    }
    EXPECT_EQ(every(std::string("x.txt\0.kdelnk", 13)), V{}) << "a name with a NUL is no name";
    // The system file has five patterns and the user's file three beside its __NOGLOBS__. Leaving
    // out the hidden *.kdelnk gives 5 + 3 - 1 = 7.
    EXPECT_EQ(globs.globs().size(), 7u) << "the patterns in force leave the hidden ones out";
}

TEST_F(MimeGlobsTest, AChangedDatabaseIsReadAgain) {
    MimeGlobs globs({user(), system()});
    EXPECT_EQ(types(globs, "x.vhd"), V{});
    // The file is written after globs was built, so these expectations hold only if the lookup
    // reads the database again.
    write(user(), "50:text/x-vhdl:*.vhd\n50:application/x-vhd-disk:*.vhd\n");
    EXPECT_EQ(types(globs, "x.vhd"), (V{"text/x-vhdl", "application/x-vhd-disk"}));
    // The new user file has no __NOGLOBS__ line, so the system's *.old counts once more.
    EXPECT_EQ(types(globs, "x.old"), V{"application/x-old"}) << "the user's folder no longer drops it";
    fs::remove(user() / "globs2");
    EXPECT_EQ(types(globs, "x.vhd"), V{});
    // Only the system file from SetUp is left. Its 14 well-formed patterns count, including both
    // *.html and both *.json entries, and "bad line" and the entry with weight "x" are not kept.
    EXPECT_EQ(globs.globs().size(), 14u);
}

}  // namespace
}  // namespace nuv
