/*
 * Tests NUVLocalFileOperations against a real temporary home. They cover how file ids map to
 * Documents and Control paths, and the refusal of ids and names that are not one folder name. They
 * cover the property-list control record and its fallback when it does not parse, and which token
 * fields live in the keychain record instead. They also cover the one-entry SHA-1 filter,
 * working-copy bytes and digests, owner-only permissions, timestamp text in any zone, and
 * concurrent writes from threads and a forked process. Most tests use the fixture; the privacy,
 * name-splitting and timestamp tests set up what they need themselves.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <thread>

#include "Lirvane/ControlTimestamp.h"
#include "Lirvane/tests/LocalFileOperationsFixture.h"
#include "platform/testing/OtherUser.h"
#include "platform/testing/ZoneGuard.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using plist::Value;
using LocalFileOperations = testing::LocalFileOperationsTest;

// Used as a well-formed digest in the refusal test, and as the value the digest field must hold
// once the working copy is gone.
const char* const kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

TEST_F(LocalFileOperations, PathsOfTheWorkingFolder) {
    const fs::path appSupport = folders->applicationSupport();
    EXPECT_EQ(ops.nuvApplicationDirectory(), appSupport);
    EXPECT_EQ(*ops.fileDocumentFolderPathByFileId("12345"), appSupport / "Nuv/Nuv Edit/Documents/12345");
    EXPECT_EQ(*ops.fileDocumentPathByName("Report.docx", "12345"),
              appSupport / "Nuv/Nuv Edit/Documents/12345/Report.docx");
    EXPECT_EQ(*ops.fileControlPathByFileId("12345"), appSupport / "Nuv/Nuv Edit/Control/12345/fileinfo.plist");
    EXPECT_EQ(NUVLocalFileOperations::keychainIdFromFileId("12345"), "file_id - 12345");
    // A trailing slash, as on a package folder such as an .rtfd, still yields the id of the folder
    // above the tail.
    for (const char* tail : {"Report.docx", "Report.docx/", "Folder.rtfd/"})
        EXPECT_EQ(NUVLocalFileOperations::fileIdByfileDocumentURL(
                      appSupport / "Nuv/Nuv Edit/Documents/12345" / tail),
                  "12345")
            << tail;

    EXPECT_EQ(*ops.createControlFolderForFileId("12345"), appSupport / "Nuv/Nuv Edit/Control/12345");
    EXPECT_TRUE(fs::is_directory(appSupport / "Nuv/Nuv Edit/Control/12345"));
    EXPECT_TRUE(ops.removeFolderWithContent(appSupport / "Nuv"));
    // The first call removes the tree; the second returns false because nothing is left to remove.
    EXPECT_FALSE(ops.removeFolderWithContent(appSupport / "Nuv"));  // nothing there
    // Both a climbing relative path and an absolute path are refused.
    EXPECT_FALSE(ops.createFolderInApplicationSupport("../escape"));
    EXPECT_FALSE(ops.createFolderInApplicationSupport("/tmp/absolute"));
}

TEST_F(LocalFileOperations, FileIdsAndNamesThatAreNotOneFolderNameAreRefused) {
    // The embedded-NUL id needs the length constructor; a plain char pointer would stop after "a".
    const std::string refused[] = {"", ".", "..", "a/b", "../../x", std::string("a\0b", 3)};
    // Control is made by hand, so the emptiness check below shows that no refused id created an
    // entry inside it.
    fs::create_directories(folders->applicationSupport() / "Nuv/Nuv Edit/Control");
    for (const auto& id : refused) {
        EXPECT_FALSE(ops.fileDocumentFolderPathByFileId(id));
        EXPECT_FALSE(ops.fileControlPathByFileId(id));
        EXPECT_FALSE(ops.createControlFolderForFileId(id));
        EXPECT_FALSE(ops.createDocumentFolderForFileId(id));
        // Writes and removals with a refused id return nothing to check. Their only evidence is
        // that Control stays empty and Documents never appears.
        ops.saveControl(id, kFileNameControlFieldName, Value("x"));
        ops.addSha1FilterToControl(id, kEmptySha1, std::nullopt);
        EXPECT_FALSE(ops.readControl(id, kFileNameControlFieldName));
        ops.removeControlFolderByFileId(id);
    }
    EXPECT_TRUE(fs::is_empty(folders->applicationSupport() / "Nuv/Nuv Edit/Control"));
    EXPECT_FALSE(fs::exists(folders->applicationSupport() / "Nuv/Nuv Edit/Documents"));
    // Document names follow the same single-folder-name rule as file ids.
    EXPECT_FALSE(ops.fileDocumentPathByName("..", "1"));
    EXPECT_FALSE(ops.fileDocumentPathByName("../../.bashrc", "1"));
}

TEST_F(LocalFileOperations, PropertyListFieldsNeedTheControlFolder) {
    ops.saveControl("1", kFileNameControlFieldName, Value("Report.docx"));
    // With no control folder the write is dropped, so both reads below return nothing.
    EXPECT_FALSE(fs::exists(controlPath("1").parent_path()));  // never created by a write
    EXPECT_FALSE(ops.readControlDictionaryForFileId("1"));
    EXPECT_FALSE(ops.readControl("1", kFileNameControlFieldName));

    ops.createControlFolderForFileId("1");
    ops.saveControl("1", kFileNameControlFieldName, Value("Report.docx"));
    ops.saveControl("1", kTokenScopeControlFieldName, Value(kTokenScopeFolderValue));
    ops.saveControl("1", kFileNameControlFieldName, Value("Renamed.docx"));
    // The record is stored as XML property-list text, and the last write of a field wins.
    EXPECT_TRUE(contentOf(controlPath("1")).starts_with("<?xml"));
    EXPECT_EQ(text("1", kFileNameControlFieldName), "Renamed.docx");
    EXPECT_EQ(text("1", kTokenScopeControlFieldName), "folder");
    EXPECT_FALSE(ops.readControl("1", kOwnerIdControlFieldName));

    ops.deleteControl("1", kTokenScopeControlFieldName);
    // Only fileName remains after tokenScope is deleted.
    EXPECT_EQ(ops.readControlDictionaryForFileId("1")->size(), 1u);
    ops.deleteControlFile("1");
    EXPECT_FALSE(fs::exists(controlPath("1")));
    ops.deleteControl("1", kFileNameControlFieldName);  // no record: none is made
    EXPECT_FALSE(fs::exists(controlPath("1")));
}

TEST_F(LocalFileOperations, ARecordThatDoesNotParseReadsEmptyAndIsReplacedByTheNextWrite) {
    ops.createControlFolderForFileId("1");
    std::ofstream(controlPath("1")) << "not a property list";
    // A record that does not parse reads as an empty dictionary rather than nothing, so callers
    // see it the same as an empty record.
    EXPECT_EQ(ops.readControlDictionaryForFileId("1"), plist::Dictionary());
    EXPECT_FALSE(ops.readControl("1", kFileNameControlFieldName));
    ops.saveControl("1", kUserIdControlFieldName, Value("u1"));
    // The write starts from that empty dictionary, so the bad text is replaced, not merged. The
    // expected key shows kUserIdControlFieldName is "userId".
    EXPECT_EQ(ops.readControlDictionaryForFileId("1"), (plist::Dictionary{{"userId", Value("u1")}}));
}

TEST_F(LocalFileOperations, KeychainHeldFields) {
    // Membership is exact and case-sensitive: "AccessToken" is not treated as "accessToken".
    EXPECT_TRUE(NUVLocalFileOperations::saveFieldToKeychain("accessToken"));
    EXPECT_TRUE(NUVLocalFileOperations::saveFieldToKeychain("refreshToken"));
    EXPECT_TRUE(NUVLocalFileOperations::saveFieldToKeychain("expires_in"));
    EXPECT_TRUE(NUVLocalFileOperations::saveFieldToKeychain("sharedAccessCode"));
    EXPECT_FALSE(NUVLocalFileOperations::saveFieldToKeychain("AccessToken"));
    EXPECT_FALSE(NUVLocalFileOperations::saveFieldToKeychain("fileName"));

    // A legacy record keeps its tokens in the property list.
    ops.createControlFolderForFileId("1");
    ops.saveControl("1", kFileNameControlFieldName, Value("a.txt"));
    // The record is rewritten directly to put token fields in the plist, where saveControl would
    // not place them.
    auto legacy = *ops.readControlDictionaryForFileId("1");
    legacy["accessToken"] = Value("plist-access");
    legacy["refreshToken"] = Value("plist-refresh");
    ASSERT_TRUE(plist::writeFileAtomically(controlPath("1"), Value(legacy)));

    // Without a token record reads fall back to the property list, writes store nothing.
    EXPECT_EQ(text("1", "accessToken"), "plist-access");
    // With no keychain record, a keychain-held field write is dropped: neither store receives it.
    ops.saveControl("1", kSharedAccessCodeControlFieldName, Value("code"));
    EXPECT_FALSE(tokenRecord("1"));
    EXPECT_FALSE(ops.readControl("1", kSharedAccessCodeControlFieldName));

    // With one, only the token record answers.
    addTokenRecord("1", R"({"accessToken":"kc-access","expires_in":3600})");
    EXPECT_EQ(text("1", "accessToken"), "kc-access");
    // Once a token record exists, reads of keychain-held fields consult only it. refreshToken is
    // absent there, so nothing is returned even though the plist still holds it.
    EXPECT_FALSE(ops.readControl("1", "refreshToken"));
    // The migration read goes to the plist directly, which is how old values can still be moved
    // out.
    EXPECT_EQ(*ops.readControlDuringDataMigration("1", "refreshToken")->string(), "plist-refresh");
    ops.saveControl("1", kSharedAccessCodeControlFieldName, Value("code"));
    ops.saveControl("1", kRefreshTokenControlFieldName, Value("kc-refresh"));
    // Writes merge into the existing JSON object, keeping its keys. Comparing parsed JSON ignores
    // key order.
    EXPECT_EQ(nlohmann::json::parse(*tokenRecord("1")),
              nlohmann::json::parse(R"({"accessToken":"kc-access","expires_in":3600,)"
                                    R"("sharedAccessCode":"code","refreshToken":"kc-refresh"})"));
    // The JSON number 3600 comes back as an integer Value.
    EXPECT_EQ(*ops.readControl("1", "expires_in")->integer(), 3600);
    // sharedAccessCode went only to the keychain record.
    EXPECT_FALSE(plist::find(*ops.readControlDictionaryForFileId("1"), "sharedAccessCode"));

    // The forced removal touches the property list alone, the other one both stores.
    ops.deleteControlDuringDataMigration("1", "refreshToken");
    // The forced removal cleared only the plist copy; the keychain value is untouched.
    EXPECT_EQ(text("1", "refreshToken"), "kc-refresh");
    EXPECT_FALSE(ops.readControlDuringDataMigration("1", "refreshToken"));
    // deleteControl removes the field from both stores.
    ops.deleteControl("1", "accessToken");
    EXPECT_FALSE(ops.readControl("1", "accessToken"));
    EXPECT_FALSE(ops.readControlDuringDataMigration("1", "accessToken"));
    EXPECT_EQ(nlohmann::json::parse(*tokenRecord("1")).count("accessToken"), 0u);
}

TEST_F(LocalFileOperations, ATokenRecordThatIsNotAJsonObjectBlocksItsFields) {
    for (const char* broken : {"not json", "[1,2]", "\"text\""}) {
        // Ids come from the first character's code, so each case has its own record: 'n' gives
        // b110, '[' gives b91 and '"' gives b34.
        const std::string id = std::string("b") + std::to_string(broken[0]);
        ops.createControlFolderForFileId(id);
        auto record = plist::Dictionary{{"refreshToken", Value("plist")}};
        ASSERT_TRUE(plist::writeFileAtomically(controlPath(id), Value(record)));
        addTokenRecord(id, broken);

        // A record that is not a JSON object blocks the read instead of falling back to the plist.
        EXPECT_FALSE(ops.readControl(id, "refreshToken")) << broken;
        ops.saveControl(id, "refreshToken", Value("new"));
        ops.deleteControl(id, "refreshToken");
        // The write and the delete above both left the broken text exactly as it was.
        EXPECT_EQ(tokenRecord(id), broken);
        // The plist value is still there for migration to read.
        EXPECT_EQ(*ops.readControlDuringDataMigration(id, "refreshToken")->string(), "plist");
    }
}

TEST_F(LocalFileOperations, TheShaOneFilterHoldsOneEntry) {
    ops.createControlFolderForFileId("1");
    // The moment has no sub-second part, so the stored date can compare equal.
    const auto modified = sys_days(2026y / 3 / 5) + 14h + 7min + 9s;
    ops.addSha1FilterToControl("1", "aaaa", modified);
    EXPECT_EQ(*ops.getSha1FilterTimestamp("1", "aaaa")->date(), modified);
    // A second digest replaces the first, so the filter keeps one entry. A missing time is stored
    // as an empty string.
    ops.addSha1FilterToControl("1", "bbbb", std::nullopt);
    EXPECT_FALSE(ops.getSha1FilterTimestamp("1", "aaaa"));
    EXPECT_EQ(*ops.getSha1FilterTimestamp("1", "bbbb")->string(), "");
    EXPECT_FALSE(ops.getSha1FilterTimestamp("2", "bbbb"));  // no record
}

TEST_F(LocalFileOperations, WorkingCopies) {
    makeWorkingCopy("1", "Report.docx", "hello");
    // The working copy is found through the fileName field of the control record.
    EXPECT_EQ(*ops.readFileDataWithFileID("1"), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(ops.getFileSizeForFileID("1", "Report.docx"), 5u);
    // A missing file reports size 0, the same as an empty file would.
    EXPECT_EQ(ops.getFileSizeForFileID("1", "Missing.docx"), 0u);
    // The digest is computed from the working copy's bytes and stored as text. The expected value
    // is pinned, so any change in how it is computed or written fails here.
    ops.saveCurrentFileSha1Field("1");
    EXPECT_EQ(text("1", kSHA1ControlFieldName), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");

    fs::remove(*ops.fileDocumentPathByName("Report.docx", "1"));
    // With the working copy gone, reading yields nothing, yet a digest is still written: the
    // kEmptySha1 value.
    EXPECT_FALSE(ops.readFileDataWithFileID("1"));
    ops.saveCurrentFileSha1Field("1");
    EXPECT_EQ(text("1", kSHA1ControlFieldName), kEmptySha1);
}

// symlink_status reads a link's own mode, not its target's.
fs::perms modeOf(const fs::path& path) { return fs::symlink_status(path).permissions(); }

TEST_F(LocalFileOperations, WorkingFoldersAreTheUsersAloneAndOlderOnesAreTightened) {
    // Under umask 022 a plain create gives 0755 folders and 0644 files, so 0700 and 0600 show the
    // operations set the modes themselves.
    const mode_t before = ::umask(022);
    makeWorkingCopy("1", "Report.docx", "words");
    const fs::path edit = folders->applicationSupport() / "Nuv/Nuv Edit";
    for (const fs::path& folder : {edit / "Documents", edit / "Control", edit / "Documents/1", edit / "Control/1"})
        EXPECT_EQ(modeOf(folder), fs::perms(0700)) << folder;
    EXPECT_EQ(modeOf(controlPath("1")), fs::perms(0600));

    // What an earlier version left open to others.
    const fs::path outside = root.path() / "outside.txt";
    std::ofstream(outside) << "not ours to change";
    const fs::path old = edit / "Documents/2";
    fs::create_directories(old / "Saved As");
    std::ofstream(old / "Report.docx") << "old";
    std::ofstream(old / "Saved As/Draft.docx") << "old";
    // A link to a file outside the tree checks that tightening does not follow links.
    fs::create_symlink(outside, old / "link.txt");
    for (const fs::path& open : {edit / "Documents", edit / "Control", edit / "Documents/1", edit / "Control/1"})
        fs::permissions(open, fs::perms(0755));
    fs::permissions(controlPath("1"), fs::perms(0644));
    ::umask(before);

    // Folders nested at any depth, such as "Saved As", become 0700, and files become 0600.
    ops.restrictWorkingFoldersToOwner();
    for (const fs::path& folder : {edit / "Documents", edit / "Control", edit / "Documents/1", edit / "Control/1",
                                   old, old / "Saved As"})
        EXPECT_EQ(modeOf(folder), fs::perms(0700)) << folder;
    for (const fs::path& file : {old / "Report.docx", old / "Saved As/Draft.docx", controlPath("1")})
        EXPECT_EQ(modeOf(file), fs::perms(0600)) << file;
    EXPECT_EQ(modeOf(outside), fs::perms(0644));  // a link is not followed
}

TEST(WorkingFolderPrivacy, ARenameSaveMadeUnderUmask022IsUnreadableToAnotherUser) {
    if (!testing::OtherUserProcess::possible()) GTEST_SKIP() << "needs root to act as another user";
    // A home open to others, as Debian's are, in a folder that anyone may pass.
    char pattern[] = "/tmp/nuv-private.XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder with mode 0700, hence the explicit
    // 0755 below.
    ASSERT_TRUE(::mkdtemp(pattern));
    const fs::path top = pattern;
    // The destructor removes the tree on every exit, including a failed ASSERT that returns early
    // from the test.
    struct RemoveAll {
        fs::path path;
        ~RemoveAll() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{top};
    const mode_t before = ::umask(022);
    // The top is opened so the other user can reach visible.txt, which makes any denial below come
    // from the working folders, not the path to them.
    fs::permissions(top, fs::perms(0755));
    auto open = testing::makeTestFolders(top);
    fs::create_directories(open->applicationSupport());
    std::ofstream(top / "visible.txt") << "anyone may read this";
    NUVLocalFileOperations local(*open, nullptr);
    local.createControlFolderForFileId("1");
    local.saveControl("1", kFileNameControlFieldName, Value("Report.docx"));
    const fs::path folder = *local.createDocumentFolderForFileId("1");
    // The editor writes its save beside the document with its own mode and
    // renames it over the document.
    std::ofstream(folder / ".~Report.docx.tmp") << "the user's words";
    // The rename brings in a 0644 file that the operations never touched, so privacy must come
    // from the 0700 folders above it.
    fs::rename(folder / ".~Report.docx.tmp", folder / "Report.docx");
    ::umask(before);
    // This precondition makes the document itself readable by others, so the other user's failure
    // can only come from the folders.
    ASSERT_EQ(modeOf(folder / "Report.docx"), fs::perms(0644));

    const fs::path document = folder / "Report.docx", documents = folder.parent_path();
    const fs::path record = *local.fileControlPathByFileId("1");
    // Each nonzero code names the check that let the other user through; 0 means only visible.txt
    // was reachable.
    testing::OtherUserProcess other([&] {
        if (::access((top / "visible.txt").c_str(), R_OK) != 0) return 2;  // the way there is open
        if (::open(document.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 3;
        if (::open(record.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 4;
        if (DIR* listing = ::opendir(documents.c_str())) {
            ::closedir(listing);
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(other.wait(), 0);
}

TEST(NUVLocalFileOperationsNames, SplitIntoNameAndExtension) {
    // Only the last dot splits; any folder part is dropped; and with no dot, or a trailing one,
    // the extension is a lone ".".
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Report.docx", "Report", ".docx"},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"Report", "Report", "."},
        {"Report.", "Report", "."},
        {"folder/Notes.txt", "Notes", ".txt"},
    };
    for (const auto& [file, name, extension] : cases) {
        std::string n, e;
        NUVLocalFileOperations::getFileNameAndExtension(file, &n, &e);
        EXPECT_EQ(n, name) << file;
        EXPECT_EQ(e, extension) << file;
    }
}

// --- timestamps ----------------------------------------------------------------

using testing::ZoneGuard;

// A numeric facet that puts '.' between every digit, so a formatter using the global locale would
// print 2026 as 2.0.2.6.
struct GroupedDigits : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\1"; }
};

TEST(ControlTimestamp, WrittenInTheLocalZoneReadBackAnywhere) {
    const auto moment = sys_days(2026y / 3 / 5) + 13h + 7min + 9s + 640ms;  // UTC
    // These are POSIX TZ strings, whose offset is positive west of UTC. CET-1 is UTC+1, and
    // <-12>12 is UTC-12: 13:07 becomes 01:07. At +0545, 13:07 becomes 18:52.
    const std::pair<const char*, const char*> cases[] = {
        {"UTC0", "2026-03-05 13:07:09 +0000"},
        {"CET-1", "2026-03-05 14:07:09 +0100"},
        {"NST3:30", "2026-03-05 09:37:09 -0330"},
        {"<+0545>-5:45", "2026-03-05 18:52:09 +0545"},
        {"<-12>12", "2026-03-05 01:07:09 -1200"},
    };
    // A locale with grouped digits must not change the text.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupedDigits));
    for (const auto& [zone, expected] : cases) {
        std::string written;
        {
            // The block ends the guard before parsing, so each text is read back under a different
            // zone than it was written in.
            ZoneGuard guard(zone);
            written = formatControlTimestamp(moment);
        }
        EXPECT_EQ(written, expected) << zone;
        ZoneGuard elsewhere("EST5EDT");
        // Parsing drops the 640 ms, so it matches the moment floored to the second.
        EXPECT_EQ(parseControlTimestamp(written), floor<seconds>(moment)) << zone;
    }
    std::locale::global(previous);
    // An offset written with a colon is accepted as well.
    EXPECT_EQ(parseControlTimestamp("2026-03-05 14:07:09 +01:00"), floor<seconds>(moment));
}

TEST(ControlTimestamp, TextsThatAreNotTimestampsReadAsNothing) {
    // Rejected: no offset, a T separator, a day that does not exist, hour 24, a two-digit year, a
    // trailing space, and a zone name instead of an offset.
    for (const char* text : {"", "2026-03-05 14:07:09", "2026-03-05T14:07:09 +0100", "2026-02-30 10:00:00 +0000",
                             "2026-03-05 24:00:00 +0000", "26-03-05 14:07:09 +0100",
                             "2026-03-05 14:07:09 +0100 ", "2026-03-05 14:07:09 GMT"}) {
        EXPECT_FALSE(parseControlTimestamp(text)) << text;
    }
}

TEST_F(LocalFileOperations, TheSavedTimestampKeepsTheSecond) {
    ops.createControlFolderForFileId("1");
    // Floored because the stored text keeps whole seconds; the unfloored now could be later than
    // the value read back.
    const auto before = floor<seconds>(system_clock::now());
    ops.saveTimestampControlField("1");
    const auto read = ops.readTimestampControlField("1");
    ASSERT_TRUE(read);
    EXPECT_GE(*read, before);
    EXPECT_LE(*read, system_clock::now());
    EXPECT_EQ(*read, floor<seconds>(*read));
    // A text that does not parse reads as nothing.
    ops.saveControl("1", kTimestampControlFieldName, Value("yesterday"));
    EXPECT_FALSE(ops.readTimestampControlField("1"));
}

// --- concurrent changes --------------------------------------------------------

TEST_F(LocalFileOperations, ConcurrentFieldWritesFromThreadsAndProcessesAllSurvive) {
    ops.createControlFolderForFileId("1");
    ops.saveControl("1", kFileNameControlFieldName, Value("a.txt"));
    // Each of three writers adds 40 fields of its own prefix.
    constexpr int fields = 40;
    const auto writer = [this](const std::string& prefix) {
        for (int i = 0; i < fields; ++i) ops.saveControl("1", prefix + std::to_string(i), Value(i));
    };
    // Forking before the threads start keeps the child single-threaded.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child has its own operations object on the same folders, so only coordination
        // through the files can keep its writes from being lost.
        NUVLocalFileOperations own(*folders, nullptr);
        for (int i = 0; i < fields; ++i) own.saveControl("1", "p" + std::to_string(i), Value(i));
        // _exit skips test-framework and static destructors in the child, so only the parent
        // reports.
        _exit(0);
    }
    std::thread first(writer, "a"), second(writer, "b");
    first.join();
    second.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 1 fileName + 40 "a" + 40 "b" + 40 "p" gives 121 entries; any lost read-modify-write leaves
    // fewer.
    EXPECT_EQ(ops.readControlDictionaryForFileId("1")->size(), 1u + 3 * fields);
}

TEST_F(LocalFileOperations, ConcurrentTokenFieldWritesAllSurvive) {
    ops.createControlFolderForFileId("1");
    // An empty JSON object makes the token writes below go to the keychain record.
    addTokenRecord("1", "{}");
    std::thread a([this] { ops.saveControl("1", "accessToken", Value("A")); });
    std::thread b([this] { ops.saveControl("1", "refreshToken", Value("R")); });
    a.join();
    b.join();
    // Both values present shows neither thread's merge overwrote the other's.
    EXPECT_EQ(text("1", "accessToken"), "A");
    EXPECT_EQ(text("1", "refreshToken"), "R");
}

}  // namespace
}  // namespace nuv
