// The system-state checks over system trees: firewall (firewalld's state,
// nftables' ruleset, ufw's setting), disk encryption (mountinfo and sysfs,
// the state file) and the operating-system version.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nuv-device-trust/Classes/Mac/NUVDiskEncryptionCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVFirewallCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVOSVersionCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "nuv-device-trust/tests/SystemStateTestSupport.h"
#include "platform/PropertyList.h"
#include "platform/linux/OsReleaseOperatingSystem.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FakeChildProcesses.h"
#include "platform/testing/FakeFirewallService.h"
#include "platform/testing/FixedOperatingSystem.h"

namespace nuv {
namespace {

using Json = nlohmann::json;
using testing::RecordingLogger;
using testing::SystemTree;

// An nft JSON ruleset whose inet filter chains on the input and forward hooks both have policy
// drop. The "nft drop" case expects this alone to pass, even with ufw set to no.
constexpr const char* kDropRuleset =
    R"({"nftables":[{"metainfo":{"version":"1.0.6","json_schema_version":1}},{"table":{"family":"inet","name":"filter","handle":1}},
       {"chain":{"family":"inet","table":"filter","name":"forward","handle":2,"type":"filter","hook":"forward","prio":0,"policy":"drop"}},
       {"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}}]})";
// The inet input chain accepts, while the arp chain and a nat output chain drop. The "nft accept"
// case expects a failure, so a drop policy in another family or on a nat chain does not make the
// check pass.
constexpr const char* kAcceptRuleset =
    R"({"nftables":[{"metainfo":{"version":"1.0.6"}},
       {"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
       {"chain":{"family":"arp","table":"a","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}},
       {"chain":{"family":"ip","table":"nat","name":"out","handle":3,"type":"nat","hook":"output","prio":0,"policy":"drop"}}]})";

// Each test gets its own fixture, so `tree` and `logger` start fresh per TEST_F. Within one test,
// however, cases share them unless the test makes its own SystemTree.
class SystemStateChecksTest : public ::testing::Test {
protected:
    // Installs the recorder globally so the checks' log lines can be queried later with
    // logger->has(level, text).
    void SetUp() override { NUVDTLogger::setLogger(logger); }
    // Clears the global logger so a later test does not keep writing into this fixture's recorder.
    void TearDown() override { NUVDTLogger::setLogger(nullptr); }

    // A fake nft: a script under the tree that prints `output` and exits
    // with `status`.
    std::filesystem::path fakeNft(const std::string& output, int status) {
        // Builds the body of a single-quoted shell string.
        std::string quoted;
        // Each ' becomes '\'' (close quote, escaped quote, reopen), so for example it's is written
        // as it'\''s and printed back unchanged.
        for (char c : output) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // The script exits 64 unless it was called with exactly "-j list ruleset", so wrong
        // arguments look like a failing nft. printf '%s' prints the output with no added newline,
        // and mode 0755 makes the script executable.
        return tree.write("/usr/sbin/nft", "#!/bin/sh\n[ \"$*\" = '-j list ruleset' ] || exit 64\nprintf '%s' '" +
                                               quoted + "'\nexit " + std::to_string(status) + "\n",
                          0755);
    }

    // Root under which fake system files are written; the checks are pointed at tree.root()
    // instead of the real /.
    SystemTree tree;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

// The cases show the order of sources. A firewalld state wins outright: RUNNING passes with an
// accepting ruleset and FAILED fails with a dropping one. Without one, the nft ruleset decides. If
// nft exits non-zero or prints non-JSON, ENABLED in ufw.conf decides. A missing or unclear
// ufw.conf is an error with code 0.
TEST_F(SystemStateChecksTest, Firewall) {
    struct Case {
        const char* name;
        std::optional<std::string> firewalld;
        // When empty, no nft script is written, so the nft path does not exist.
        std::optional<std::pair<std::string, int>> nft;  // output, status; none: no nft
        std::optional<std::string> ufwConf;
        bool pass;
        // Expected error code; empty means no posture-check error is expected.
        std::optional<std::int64_t> code;
    } cases[] = {
        {"firewalld running", "RUNNING", std::pair{std::string(kAcceptRuleset), 0}, "ENABLED=no\n", true, {}},
        {"firewalld failed", "FAILED", std::pair{std::string(kDropRuleset), 0}, "ENABLED=yes\n", false, {}},
        {"nft drop", {}, std::pair{std::string(kDropRuleset), 0}, "ENABLED=no\n", true, {}},
        {"nft accept", {}, std::pair{std::string(kAcceptRuleset), 0}, "ENABLED=yes\n", false, {}},
        {"nft refused, ufw yes", {}, std::pair{std::string("Operation not permitted"), 1}, "# c\nENABLED=yes\n", true, {}},
        {"nft refused, ufw no", {}, std::pair{std::string(""), 1}, "ENABLED=no\n", false, {}},
        {"nft not JSON, ufw quoted", {}, std::pair{std::string("table inet filter {"), 0}, "ENABLED=\"yes\"\n", true, {}},
        {"no nft, ufw absent", {}, {}, {}, false, 0},
        {"nft refused, ufw unclear", {}, std::pair{std::string(""), 1}, "ENABLED=maybe\n", false, 0},
    };
    // All cases share the fixture's tree, so the removals below clear the previous case's nft
    // script and ufw.conf.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tree.root() / "usr");
        std::filesystem::remove_all(tree.root() / "etc");
        if (c.nft) fakeNft(c.nft->first, c.nft->second);
        if (c.ufwConf) tree.write("/etc/ufw/ufw.conf", *c.ufwConf);
        auto firewalld = std::make_shared<FakeFirewallService>();
        // Passes the case's firewalld state, which is empty when the case has none.
        firewalld->set(c.firewalld);
        // SpawnChildProcesses really runs the shell script written by fakeNft, at the path given
        // as the second location.
        NUVFirewallCheck check(firewalld, std::make_shared<SpawnChildProcesses>(),
                               {tree.root(), tree.root() / "usr/sbin/nft"});
        Error error;
        EXPECT_EQ(check.runCheckWithParameters(Json{{"type", "localFirewall"}}, &error), c.pass);
        if (c.code) {
            EXPECT_EQ(error.code, *c.code);
            // Only the two error cases reach here; both must carry the same firewall-state
            // message.
            EXPECT_EQ(postureCheckErrorText(error), "Error getting firewall state.");
        } else {
            EXPECT_FALSE(hasPostureCheckError(&error)) << error.description();
        }
    }
    // The logger collected lines from every case above, so these only require that some case fell
    // back and some case logged this state.
    EXPECT_TRUE(logger->has(1, "Firewall check falling back"));
    EXPECT_TRUE(logger->has(1, "Firewall state is: 1"));
}

// Three localFirewall entries in one document must share a single firewalld question and a single
// nft run. A second document asks again, so the cached answer lasts for one document run only.
TEST_F(SystemStateChecksTest, FirewallIsAskedOncePerDocument) {
    // No state is set on this fake. The count at 113 shows that nft is then consulted, and its
    // drop ruleset makes the answer pass.
    auto firewalld = std::make_shared<FakeFirewallService>();
    auto children = std::make_shared<FakeChildProcesses>();
    // The fake answers without any script; the request is matched on /usr/sbin/nft itself, not on
    // a path under the tree root.
    children->answer("/usr/sbin/nft", FakeChildProcesses::exited(0, kDropRuleset));
    NUVPostureCheckRunner runner(
        "mac", {{"localFirewall", std::make_shared<NUVFirewallCheck>(firewalld, children, NUVSystemLocations{tree.root()})}},
        logger);
    const Json answer = Json::parse(runner.runPostureCheckFromDocument(
        R"({"mac":[{"type":"localFirewall"},{"type":"localFirewall"},{"type":"localFirewall"}]})"));
    EXPECT_EQ(answer["pass"], true);
    EXPECT_EQ(firewalld->questions(), 1);
    EXPECT_EQ(children->runsOf("/usr/sbin/nft"), 1u);
    ASSERT_EQ(children->requests().size(), 1u);
    EXPECT_EQ(children->requests()[0].arguments, (std::vector<std::string>{"-j", "list", "ruleset"}));
    // The nft child is given a 10-second limit.
    EXPECT_EQ(children->requests()[0].timeLimit, std::chrono::seconds(10));
    runner.runPostureCheckFromDocument(R"({"mac":[{"type":"localFirewall"}]})");
    EXPECT_EQ(firewalld->questions(), 2);
}

// The sysfs trees of the machines in the disk-encryption table.
void luksUnderLvm(SystemTree& t) {
    // sda3 is a plain partition. dm-0 carries a CRYPT-LUKS2 identifier and sits on sda3, and the
    // two LVM volumes dm-1 and dm-2 both sit on dm-0.
    t.device("sda3", "8:3");
    t.device("dm-0", "253:0", "CRYPT-LUKS2-6f1c0d3a9b2e4c1d8e7f6a5b4c3d2e1f-luks-6f1c", "luks-6f1c", {"sda3"});
    t.device("dm-1", "253:1", "LVM-Wv9dAqH0pKuY3fz7c2Zr1", "vg-root", {"dm-0"});
    t.device("dm-2", "253:2", "LVM-Wv9dAqH0pKuY3fz7c2Zr2", "vg-home", {"dm-0"});
}

// Passing needs both the mount holding / and the mount holding the home folder to lead down the
// device stack to LUKS. A plain /boot or a tmpfs elsewhere does not matter (first case).
// dm-verity, an integrity layer alone, an overlay, or an LVM volume with any plain leg each fail.
TEST_F(SystemStateChecksTest, DiskEncryptionOfFileSystems) {
    struct Case {
        const char* name;
        std::function<void(SystemTree&)> devices;
        std::vector<std::vector<std::string>> mounts;
        std::string home;
        bool pass;
    } cases[] = {
        {"LUKS2 under LVM", luksUnderLvm,
         {{"253:1", "/", "ext4", "/dev/mapper/vg-root"}, {"253:2", "/home", "ext4", "/dev/mapper/vg-home"},
          {"0:25", "/tmp", "tmpfs", "tmpfs"}, {"8:1", "/boot", "ext4", "/dev/sda1"}},
         "/home/alice", true},
        {"plain partition", [](SystemTree& t) { t.device("sda2", "8:2"); },
         {{"8:2", "/", "ext4", "/dev/sda2"}}, "/home/alice", false},
        {"encrypted / with plain /home",
         [](SystemTree& t) {
             luksUnderLvm(t);
             // A plain second disk; depending on the case it is mounted on /home, on /srv/users or
             // over /home.
             t.device("sdb1", "8:17");
         },
         {{"253:1", "/", "ext4", "/dev/mapper/vg-root"}, {"8:17", "/home", "ext4", "/dev/sdb1"}}, "/home/alice", false},
        {"home folder on its own plain mount",
         [](SystemTree& t) {
             luksUnderLvm(t);
             t.device("sdb1", "8:17");
         },
         {{"253:1", "/", "ext4", "/dev/mapper/vg-root"}, {"8:17", "/srv/users", "ext4", "/dev/sdb1"}},
         "/srv/users/alice", false},
        {"btrfs found by its source",
         [](SystemTree& t) {
             t.device("nvme0n1p3", "259:3");
             // The btrfs mounts report device 0:31, which has no sysfs entry, so the check must go
             // by the /dev/mapper source to find this LUKS mapping.
             t.device("dm-0", "253:0", "CRYPT-LUKS2-0a1b2c3d-luks-0a1b", "luks-0a1b", {"nvme0n1p3"});
         },
         {{"0:31", "/", "btrfs", "/dev/mapper/luks-0a1b"}, {"0:31", "/home", "btrfs", "/dev/mapper/luks-0a1b"}},
         "/home/alice", true},
        {"btrfs on a plain partition", [](SystemTree& t) { t.device("sda2", "8:2"); },
         {{"0:31", "/", "btrfs", "/dev/sda2"}}, "/home/alice", false},
        {"overlay", [](SystemTree&) {}, {{"0:52", "/", "overlay", "overlay"}}, "/home/alice", false},
        {"encrypted / under an overlay home", luksUnderLvm,
         {{"253:1", "/", "ext4", "/dev/mapper/vg-root"}, {"0:52", "/home", "overlay", "overlay"}}, "/home/alice",
         false},
        {"dm-verity", [](SystemTree& t) {
             t.device("sda2", "8:2");
             t.device("dm-0", "253:0", "CRYPT-VERITY-9f8e7d6c-root", "root", {"sda2"});
         },
         {{"253:0", "/", "ext4", "/dev/mapper/root"}}, "/home/alice", false},
        {"integrity layer alone",
         [](SystemTree& t) {
             t.device("sda2", "8:2");
             t.device("dm-0", "253:0", "CRYPT-INTEGRITY-1234-data", "data", {"sda2"});
         },
         {{"253:0", "/", "ext4", "/dev/mapper/data"}}, "/home/alice", false},
        {"LVM over one encrypted and one plain device",
         [](SystemTree& t) {
             luksUnderLvm(t);
             t.device("sdb1", "8:17");
             // dm-5 spans the encrypted dm-0 and the plain sdb1; one plain leg is enough to fail.
             t.device("dm-5", "253:5", "LVM-mixed", "vg-mixed", {"dm-0", "sdb1"});
         },
         {{"253:5", "/", "ext4", "/dev/mapper/vg-mixed"}}, "/home/alice", false},
        {"a later mount over the same point wins",
         [](SystemTree& t) {
             luksUnderLvm(t);
             // In this case the third mountinfo row mounts sdb1 over /home after vg-home, and the
             // later row is the one that counts.
             t.device("sdb1", "8:17");
         },
         {{"253:1", "/", "ext4", "/dev/mapper/vg-root"}, {"253:2", "/home", "ext4", "/dev/mapper/vg-home"},
          {"8:17", "/home", "ext4", "/dev/sdb1"}},
         "/home/alice", false},
        {"no mountinfo", [](SystemTree&) {}, {}, "/home/alice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per case, so devices and mounts never leak between cases.
        SystemTree t;
        c.devices(t);
        // The "no mountinfo" case writes none; it fails without a posture error and logs the
        // level-3 line checked at 208.
        if (!c.mounts.empty()) t.mounts(c.mounts);
        // No status file is written, so these results come from mounts and devices alone; the
        // passing case logs the FileVault kind checked at 207.
        NUVDiskEncryptionCheck check(c.home, t.root() / "Library/status.plist", {t.root()});
        Error error;
        EXPECT_EQ(check.runCheckWithParameters(Json::object(), &error), c.pass);
        // Even failing cases must not report an error.
        EXPECT_FALSE(hasPostureCheckError(&error));
    }
    EXPECT_TRUE(logger->has(1, "Kind of disk encryption check passed: NUVFileVaultEncryptionCheck"));
    EXPECT_TRUE(logger->has(3, "Failed to retrieve getmntinfo volumes list"));
}

// Each line follows the /proc/self/mountinfo layout: major:minor is the third field and the mount
// point the fifth, with octal escapes. Filesystem type and source come after the " - " separator,
// past any optional tags. A line that does not parse, like "garbage", is dropped, leaving 2
// entries.
TEST_F(SystemStateChecksTest, MountInfoFields) {
    const auto mounts = parseMountInfo(
        "36 35 98:0 /mnt1 /mnt\\040two rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
        "garbage\n"
        "37 35 0:22 / /proc rw - proc proc rw\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].device, "98:0");
    // The escape \040 decodes to a space.
    EXPECT_EQ(mounts[0].mountPoint, "/mnt two");
    EXPECT_EQ(mounts[0].fileSystem, "ext3");
    EXPECT_EQ(mounts[0].source, "/dev/root");
    EXPECT_EQ(mountHolding(mounts, "/mnt two/x"), &mounts[0]);
    // Matching is by whole path components: "/mnt twox" shares a text prefix with "/mnt two" but
    // is not inside it.
    EXPECT_EQ(mountHolding(mounts, "/mnt twox"), nullptr);
}

// encryptionState is a comma-separated list that passes only if every part reads as 1. For "1,0,1"
// the failing index logged is 1, counted from zero. A missing key or a non-dictionary gives code
// 11. "0001, +1,1abc" passes, so leading zeros, blanks, a plus sign and trailing letters are
// tolerated. A 30-digit part fails instead of wrapping to 1. An empty part or a non-string value
// fails without an error.
TEST_F(SystemStateChecksTest, DiskEncryptionStateFile) {
    struct Case {
        const char* name;
        std::optional<plist::Value> status;  // none: no file
        bool pass;
        std::optional<std::int64_t> code;
        std::string logLine;
    } cases[] = {
        {"1,1", plist::Value(plist::Dictionary{{"encryptionState", "1,1"}}), true, {},
         "Kind of disk encryption check passed: NUVCheckpointEncryptionCheck"},
        {"1,0,1", plist::Value(plist::Dictionary{{"encryptionState", "1,0,1"}}), false, {},
         "Index of failing individualDiskEncryptionState 1"},
        {"no encryptionState", plist::Value(plist::Dictionary{{"state", "1"}}), false, 11, ""},
        {"not a dictionary", plist::Value(plist::Array{plist::Value("1")}), false, 11, ""},
        {"leading zeros and blanks", plist::Value(plist::Dictionary{{"encryptionState", "0001, +1,1abc"}}), true, {}, ""},
        {"a long digit run", plist::Value(plist::Dictionary{{"encryptionState", "1,100000000000000000000000000001"}}),
         false, {}, "Index of failing individualDiskEncryptionState 1"},
        {"empty part", plist::Value(plist::Dictionary{{"encryptionState", "1,"}}), false, {}, ""},
        {"not text", plist::Value(plist::Dictionary{{"encryptionState", 1}}), false, {}, ""},
        {"no file", std::nullopt, false, {}, "Status file deosn't exist!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemTree t;
        t.device("sda2", "8:2");
        // A plain root partition, so the filesystem route cannot pass and the state file decides.
        t.mounts({{"8:2", "/", "ext4", "/dev/sda2"}});
        const auto statusFile = checkpointStatusFile(t.root() / "Library");
        if (c.status) {
            std::filesystem::create_directories(statusFile.parent_path());
            // Writes the case's plist readable by all (0644).
            ASSERT_TRUE(plist::writeFileAtomically(statusFile, *c.status, nullptr, 0644));
        }
        NUVDiskEncryptionCheck check("/home/alice", statusFile, {t.root()});
        Error error;
        EXPECT_EQ(check.runCheckWithParameters(Json::object(), &error), c.pass);
        if (c.code) {
            EXPECT_EQ(error.code, *c.code);
            EXPECT_EQ(postureCheckErrorText(error), "Checkpoint encryption status file was not in the expected format.");
        } else {
            EXPECT_FALSE(hasPostureCheckError(&error));
        }
        // An empty logLine means the case checks no log line.
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logger->has(1, c.logLine));
        }
    }
}

// Versions compare numerically, component by component: 14.10 beats 14.9, and 12.08 equals 12.8.
// Wanting "14" on 14.0 passes, while wanting "14.0" on 14 fails, so a component the system lacks
// ranks below an explicit 0. Over-long components compare without overflow: 12.1000… (24 zeros) is
// larger than 12.9999… (23 nines). An empty wanted version passes; an empty system version fails
// against 12.
TEST_F(SystemStateChecksTest, OperatingSystemVersion) {
    struct Case {
        Json wanted;
        std::string system;
        bool pass;
    } cases[] = {
        {"13.0", "14.2.1", true},
        {"14.10", "14.9", false},
        {"14", "14.0", true},
        {"14.0", "14", false},
        {"12.5", "12.8", true},
        {"12.8", "12.8", true},
        {"12.9", "12.8", false},
        {"12.08", "12.8", true},
        {"99999999999999999999999999", "12.8", false},
        {"12.99999999999999999999999", "12.100000000000000000000000", true},
        {"", "12", true},
        {"12", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted.dump() + " on " + c.system);
        NUVOSVersionCheck check(std::make_shared<FixedOperatingSystem>(c.system));
        Error error;
        EXPECT_EQ(check.runCheckWithParameters(Json{{"type", "minimumOSVersion"}, {"version", c.wanted}}, &error),
                  c.pass);
        EXPECT_FALSE(hasPostureCheckError(&error));
    }
    // Any non-string version, whether a number, null, array or boolean, fails with code 7.
    for (const Json& wrong : {Json(14), Json(nullptr), Json::array({"14"}), Json(true)}) {
        SCOPED_TRACE(wrong.dump());
        NUVOSVersionCheck check(std::make_shared<FixedOperatingSystem>("14.2"));
        Error error;
        EXPECT_FALSE(check.runCheckWithParameters(Json{{"version", wrong}}, &error));
        EXPECT_EQ(error.code, 7);
        EXPECT_EQ(postureCheckErrorText(error), "Invalid version type in OS version check.");
    }
    // These lines come from the first case, 13.0 on 14.2.1.
    EXPECT_TRUE(logger->has(1, "Version we are checking for: 13.0"));
    EXPECT_TRUE(logger->has(1, "System Version: 14.2.1"));
}

// The exact version starts from VERSION_ID with its quotes removed. It is replaced by
// /etc/debian_version only when that file holds a dotted number with the same first component,
// such as 12.8 or 12.10. "bookworm/sid", 11.9, "12." and 120.1 are all ignored. 120.1 shows that
// the first component is compared whole, not as a text prefix. Without VERSION_ID the result is
// empty.
TEST_F(SystemStateChecksTest, ExactVersionFromOsReleaseAndDebianVersion) {
    struct Case {
        const char* osRelease;
        std::optional<std::string> debianVersion;
        std::string exact;
    } cases[] = {
        {"ID=debian\nVERSION_ID=\"12\"\n", "12.8\n", "12.8"},
        {"VERSION_ID=12\n", "12.10\n", "12.10"},
        {"VERSION_ID=12\n", "bookworm/sid\n", "12"},
        {"VERSION_ID=12\n", "11.9\n", "12"},
        {"VERSION_ID=12\n", "120.1\n", "12"},
        {"VERSION_ID=12\n", "12.\n", "12"},
        {"VERSION_ID=12\n", std::nullopt, "12"},
        {"VERSION_ID=\"24.04\"\n", "trixie/sid\n", "24.04"},
        {"NAME=x\n", "12.8\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease);
        SystemTree t;
        // Written under /usr/lib here; the check at 336 uses /etc/os-release, so both locations
        // are read.
        t.write("/usr/lib/os-release", c.osRelease);
        if (c.debianVersion) t.write("/etc/debian_version", *c.debianVersion);
        const auto os = OsReleaseOperatingSystem::underRoot(t.root());
        EXPECT_EQ(os->exactProductVersion(), c.exact);
    }
    // A policy asking for 12.5 passes on 12.8, though VERSION_ID says 12.
    SystemTree t;
    t.write("/etc/os-release", "VERSION_ID=\"12\"\n");
    t.write("/etc/debian_version", "12.8\n");
    NUVOSVersionCheck check(OsReleaseOperatingSystem::underRoot(t.root()));
    // A null error pointer is accepted.
    EXPECT_TRUE(check.runCheckWithParameters(Json{{"version", "12.5"}}, nullptr));
    EXPECT_FALSE(check.runCheckWithParameters(Json{{"version", "12.9"}}, nullptr));
}

// Files only their owner may read. As root (CI) the checks run in a forked
// child that has dropped to nobody first, as setpriv would (no exec, so the
// build folder need not be open to nobody); otherwise in this process.
std::string unreadableFilesFindings(const std::filesystem::path& root) {
    // One line per unexpected result; an empty string means both checks behaved as required.
    std::string findings;
    // ufw.conf that cannot be read is no answer: the check fails with code 0.
    NUVFirewallCheck firewall(std::make_shared<FakeFirewallService>(), std::make_shared<FakeChildProcesses>(), {root});
    Error error;
    // Code 0 alone would also match "no error", so a non-empty domain is required to show that an
    // error was really set.
    if (firewall.runCheckWithParameters(Json::object(), &error) || error.code != 0 || error.domain.empty())
        findings += "firewall passed or gave " + error.description() + "\n";
    // A state file that cannot be read is not in the expected format.
    NUVDiskEncryptionCheck disk("/home/alice", checkpointStatusFile(root / "Library"), {root});
    // Reset so the disk check's result is not mixed with the firewall's.
    error = Error();
    if (disk.runCheckWithParameters(Json::object(), &error) || error.code != 11)
        findings += "disk encryption passed or gave " + error.description() + "\n";
    return findings;
}

TEST_F(SystemStateChecksTest, UnreadableFiles) {
    SystemTree t;
    // Mode 0600 leaves the file readable by its owner only.
    t.write("/etc/ufw/ufw.conf", "ENABLED=yes\n", 0600);
    t.device("sda2", "8:2");
    t.mounts({{"8:2", "/", "ext4", "/dev/sda2"}});
    const auto statusFile = checkpointStatusFile(t.root() / "Library");
    std::filesystem::create_directories(statusFile.parent_path());
    ASSERT_TRUE(plist::writeFileAtomically(statusFile, plist::Value(plist::Dictionary{{"encryptionState", "1"}}),
                                           nullptr, 0600));
    // Opens every folder between the status file and the root (the root itself excluded), so
    // nobody can reach the file but not read it.
    for (auto p = statusFile.parent_path(); p != t.root(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadableFilesFindings(t.root()), "");
        return;
    }
    // The child reports through this pipe and its exit status, since gtest assertions made in a
    // forked child do not reach the parent's results.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string findings;
        // The order matters: groups and gid must be dropped while still root, because after
        // setresuid to 65534 they can no longer be changed. geteuid confirms the drop took effect.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::geteuid() != 65534)
            findings = "could not drop to nobody\n";
        else
            findings = unreadableFilesFindings(t.root());
        (void)!::write(pipeFds[1], findings.data(), findings.size());
        ::_exit(findings.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string findings;
    char buffer[512];
    // Reads until end of file, which comes only after the child exits, because the parent closed
    // its own write end first.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) findings.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    // Reaps the child so its exit status can be checked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Both the exit status and the piped text must be clean; the findings are printed if they are
    // not.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << findings;
    EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace nuv
