// The process check over /proc trees made here and over real processes run
// from bundles signed with nuv-codesign under a test anchor.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "nuv-device-trust/Classes/Mac/NUVProcessRunningCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/linux/OpenSslCodeSigning.h"
#include "platform/linux/ProcProcessList.h"
#include "platform/testing/TestCertificateAuthority.h"
#include "platform/testing/TestFolders.h"

// Lets posix_spawn hand the test's own environment to each child.
extern char** environ;

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::CertificateOptions;
using testing::TestCertificateAuthority;
using testing::TestIdentity;

// Creates any missing parent folders first. Binary mode writes the text byte for byte, including
// the NULs inside cmdline contents.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a runner whose only check type, "anyProcessRunning", lists processes under root's proc
// tree and validates signatures against the anchor file. It runs a single entry and returns that
// entry's result from "checks".
Json runDocument(const fs::path& root, const fs::path& anchor, const Json& processes) {
    NUVPostureCheckRunner runner(
        "mac",
        {{"anyProcessRunning", std::make_shared<NUVProcessRunningCheck>(std::make_shared<ProcProcessList>(root),
                                                                        std::make_shared<OpenSslCodeSigning>(anchor))}},
        nullptr);
    const Json document = {{"mac", Json::array({{{"type", "anyProcessRunning"}, {"processes", processes}}})}};
    return Json::parse(runner.runPostureCheckFromDocument(document.dump()))["checks"][0];
}

// A /proc tree: processes by id with an executable (a link), or only the
// kernel's names (as another user's processes show).
class ProcTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake root is kept apart from "bin", so the exe link of pid 101 points outside the
        // proc tree.
        root_ = temp_.path() / "root";
        writeFile(temp_.path() / "bin" / "NuvDeviceTrustHelperProcess", "");
        addLinked(101, temp_.path() / "bin" / "NuvDeviceTrustHelperProcess");
        // The comm holds the 15-character cut name, and cmdline is the full path followed by
        // NUL-separated arguments. The explicit length of 36 keeps the embedded NULs that a plain
        // C-string constructor would stop at. The name is expected to be completed to
        // "VeryLongDaemonName".
        addNamed(202, "VeryLongDaemonN", std::string("/usr/sbin/VeryLongDaemonName\0--flag\0", 36));
        // An empty cmdline, as for kernel threads: the comm is expected to be used as the name
        // unchanged.
        addNamed(303, "kworker/0:1", "");
        // A 15-character comm whose cmdline file name does not extend it, so the cut name is
        // expected to stay as it is.
        addNamed(404, "AnotherCutName1", std::string("/opt/unrelated\0", 15));
        addNamed(505, "mysqld", std::string("/usr/sbin/mysqld\0", 17));
        // Entries that are not process ids; the listing test expects only the five numbered
        // entries back.
        fs::create_directories(root_ / "proc" / "self");
        writeFile(root_ / "proc" / "uptime", "1 1\n");
    }
    // Imitates a visible process: an exe link plus a comm cut to 15 characters with a trailing
    // newline, as the kernel writes it.
    void addLinked(int pid, const fs::path& executable) {
        fs::create_directories(root_ / "proc" / std::to_string(pid));
        fs::create_symlink(executable, root_ / "proc" / std::to_string(pid) / "exe");
        writeFile(root_ / "proc" / std::to_string(pid) / "comm", executable.filename().string().substr(0, 15) + "\n");
    }
    // Imitates a process whose exe link is not readable: only comm and cmdline exist.
    void addNamed(int pid, const std::string& comm, const std::string& cmdline) {
        writeFile(root_ / "proc" / std::to_string(pid) / "comm", comm + "\n");
        writeFile(root_ / "proc" / std::to_string(pid) / "cmdline", cmdline);
    }
    // The anchor file is never created, so in this fixture no signature can validate and no unit
    // is ever read.
    Json run(const Json& processes) { return runDocument(root_, temp_.path() / "no-anchor.pem", processes); }

    testing::TemporaryDirectory temp_;
    fs::path root_;
};

TEST_F(ProcTree, NamesComeFromExecutablesOrCompletedCommandNames) {
    // Lists the tree directly, without a runner; processes(nullptr) is dereferenced, so the
    // listing must succeed here.
    std::vector<ListedProcess> listed = *ProcProcessList(root_).processes(nullptr);
    std::map<int, std::string> names;
    for (const auto& process : listed) names[process.pid] = process.name;
    EXPECT_EQ(names, (std::map<int, std::string>{{101, "NuvDeviceTrustHelperProcess"},
                                                 {202, "VeryLongDaemonName"},
                                                 {303, "kworker/0:1"},
                                                 {404, "AnotherCutName1"},
                                                 {505, "mysqld"}}));
    // The indexing assumes the listing comes back with pid 101 first and pid 202 second.
    EXPECT_EQ(listed[0].executable, temp_.path() / "bin" / "NuvDeviceTrustHelperProcess");
    EXPECT_FALSE(listed[1].executable);  // another user's: no executable to validate
}

TEST_F(ProcTree, EntriesTable) {
    // When pass is nullopt, an error answer is expected and compared with error. Otherwise the
    // given pass value is expected and no "error" member may appear.
    const struct {
        const char* name;
        Json processes;
        std::optional<bool> pass;
        std::string error;
    } cases[] = {
        {"suffix in any case", Json::array({{{"name", "helperPROCESS"}}}), true, ""},
        {"cut name completed", Json::array({{{"name", "DaemonName"}}}), true, ""},
        {"not running", Json::array({{{"name", "sshd"}}}), false, ""},
        // No header line to match: "CMD" or "d" matches only real names.
        {"ps header word", Json::array({{{"name", "CMD"}}}), false, ""},
        {"empty list", Json::array(), false, ""},
        {"empty name", Json::array({{{"name", ""}}}), std::nullopt, "Process name missing from process running check."},
        {"missing name first", Json::array({{{"nom", "x"}}, {{"name", "mysqld"}}}), std::nullopt,
         "Process name missing from process running check."},
        {"missing name after a match", Json::array({{{"name", "mysqld"}}, {{"nom", "x"}}}), true, ""},
        {"another user's process has no unit", Json::array({{{"name", "mysqld"}, {"signingCertificateSubjectOU", "T"}}}),
         std::nullopt, "Process \"mysqld\" was found on the system, but it had an incorrect code signing certificate ((null))."},
        {"unit of wrong kind", Json::array({{{"name", "mysqld"}, {"signingCertificateSubjectOU", 5}}}), false, ""},
        {"entry not an object is skipped", Json::array({7, {{"name", "mysqld"}}}), true, ""},
        {"name not text", Json::array({{{"name", 7}}}), false, ""},
        {"processes not an array", Json::object(), false, ""},
    };
    for (const auto& c : cases) {
        const Json entry = run(c.processes);
        if (c.pass) {
            // The default is the opposite of the expected value, so a missing "pass" member fails
            // the comparison.
            EXPECT_EQ(entry.value("pass", !*c.pass), *c.pass) << c.name << ": " << entry.dump();
            EXPECT_FALSE(entry.contains("error")) << c.name << ": " << entry.dump();
        } else {
            EXPECT_EQ(entry.value("error", ""), c.error) << c.name << ": " << entry.dump();
        }
    }
}

TEST_F(ProcTree, UnlistableProcIsAnError) {
    // The root has no proc folder, so listing fails; the error must start with the fixed prefix
    // and contain the system's no-such-file text.
    const Json entry = runDocument(temp_.path() / "nowhere", temp_.path() / "a.pem", Json::array({{{"name", "x"}}}));
    const std::string error = entry.value("error", "");
    // An rfind starting at position 0 that returns 0 means the string begins with the prefix.
    EXPECT_EQ(error.rfind("Error launching task /proc: ", 0), 0u) << entry.dump();
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// Bundles whose executable is a copy of sleep, signed (or not), each run as a
// real process.
class SignedProcesses : public ::testing::Test {
protected:
    // The organizational unit that the "right" and "foreign" leaves carry and that every entry
    // asks for.
    static constexpr const char* kUnit = "NUVTEAM01";

    // The spawned processes, keys and bundles are built once and shared by the whole suite. Static
    // pointers let them live from setup to teardown.
    static void SetUpTestSuite() {
        temp_ = new testing::TemporaryDirectory("nuv-dt-processes");
        authority_ = new TestCertificateAuthority("Nuv Process Test Root");
        // The root certificate written here is the anchor file that OpenSslCodeSigning is given.
        authority_->root().writeCertificate(anchor());
        const fs::path keys = temp_->path() / "keys";
        fs::create_directories(keys);
        // Issues a code-signing leaf with the given unit from the given authority, then writes its
        // key and certificate under "keys" by name.
        const auto leaf = [&](const std::string& name, const std::string& unit, const TestCertificateAuthority& ca) {
            CertificateOptions options;
            options.commonName = "Nuv Process Test " + name;
            options.organizationalUnit = unit;
            options.codeSigning = true;
            const TestIdentity identity = ca.issue(options);
            identity.writeKey(keys / (name + ".key"));
            identity.writeCertificate(keys / (name + ".pem"));
        };
        leaf("right", kUnit, *authority_);
        leaf("other", "OTHERTEAM", *authority_);
        // Carries the right unit but comes from a different root, so it should not validate under
        // the anchor. That authority lives only for this call.
        leaf("foreign", kUnit, TestCertificateAuthority("Somebody Else Root"));

        // Tagging names with this process's pid keeps them unique, so checks run against the real
        // /proc match only this suite's children.
        const std::string tag = std::to_string(::getpid());
        start("right", "right", tag);
        start("other", "other", tag);
        start("altered", "right", tag);
        start("unsigned", "", tag);
        start("foreign", "foreign", tag);
        // Started unsigned; start() then swaps a signed bundle into its place while it runs.
        start("replaced", "", tag);
    }
    static void TearDownTestSuite() {
        // Kills and reaps every child so none outlives the suite.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        delete temp_;
    }
    static fs::path anchor() { return temp_->path() / "anchor.pem"; }
    // Rebuilds the executable name makeBundle gave a kind, using the same pid tag.
    static std::string nameOf(const std::string& kind) { return "nuvprobe-" + kind + "-" + std::to_string(::getpid()); }

    // A bundle "Probe <folder>.app" whose executable is nuvprobe-<kind>-<tag>.
    static fs::path makeBundle(const std::string& kind, const std::string& signer, const std::string& tag,
                               const std::string& folder) {
        const std::string executable = "nuvprobe-" + kind + "-" + tag;
        const fs::path bundle = temp_->path() / ("Probe " + folder + ".app");
        fs::create_directories(bundle / "Contents/MacOS");
        // A copy of sleep runs as a real process under the bundle's own executable name.
        fs::copy_file("/bin/sleep", bundle / "Contents/MacOS" / executable);
        writeFile(bundle / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.nuv.probe." + kind + "</string>"
                  "<key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>\n");
        // A sealed resource: altering it after signing is what separates "altered" from "right".
        writeFile(bundle / "Contents/Resources/data.txt", "sealed");
        if (!signer.empty()) {
            const fs::path keys = temp_->path() / "keys";
            // Each path is quoted because bundle folders contain a space, as in "Probe right.app".
            // Output is discarded and only the exit status is checked.
            const std::string command = std::string("'") + NUV_CODESIGN_TOOL + "' sign --key '" +
                                        (keys / (signer + ".key")).string() + "' --cert '" +
                                        (keys / (signer + ".pem")).string() + "' '" + bundle.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return bundle;
    }

    static void start(const std::string& kind, const std::string& signer, const std::string& tag) {
        const fs::path bundle = makeBundle(kind, signer, tag, kind);
        // Changes the sealed file after signing, so the bundle's signature no longer matches its
        // contents.
        if (kind == "altered") writeFile(bundle / "Contents/Resources/data.txt", "changed");
        const std::string path = (bundle / "Contents/MacOS" / ("nuvprobe-" + kind + "-" + tag)).string();
        // argv[0] is the executable path and "60" is sleep's argument, keeping the child alive for
        // a minute.
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
        pid_t pid = 0;
        // A failed assertion returns from start() only, so this kind is not spawned while the rest
        // of setup goes on.
        ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        children_.push_back(pid);
        if (kind == "replaced") {
            // A signed bundle of the same names put in the running one's place.
            const fs::path signedCopy = makeBundle(kind, "right", tag, "replaced signed");
            fs::remove_all(bundle);
            fs::rename(signedCopy, bundle);
        }
    }

    static inline testing::TemporaryDirectory* temp_;
    static inline TestCertificateAuthority* authority_;
    static inline std::vector<pid_t> children_;
};

TEST_F(SignedProcesses, UnitsComeOnlyFromSignaturesThatValidateUnderTheAnchor) {
    const auto incorrect = [](const std::string& kind, const std::string& unit) {
        return "Process \"" + nameOf(kind) + "\" was found on the system, but it had an incorrect code signing "
               "certificate (" + unit + ").";
    };
    const struct {
        const char* kind;
        std::optional<bool> pass;
        std::string error;
    } cases[] = {
        {"right", true, ""},
        {"other", std::nullopt, incorrect("other", "OTHERTEAM")},
        {"altered", std::nullopt, incorrect("altered", "(null)")},
        {"unsigned", std::nullopt, incorrect("unsigned", "(null)")},
        {"foreign", std::nullopt, incorrect("foreign", "(null)")},
        {"replaced", std::nullopt, incorrect("replaced", "(null)")},
    };
    for (const auto& c : cases) {
        // Root "/" means the real /proc, where the spawned children are visible.
        const Json entry = runDocument("/", anchor(),
                                       Json::array({{{"name", nameOf(c.kind)}, {"signingCertificateSubjectOU", kUnit}}}));
        if (c.pass)
            EXPECT_EQ(entry.value("pass", false), true) << c.kind << ": " << entry.dump();
        else
            EXPECT_EQ(entry.value("error", ""), c.error) << c.kind << ": " << entry.dump();
    }
    // Without a unit each one runs; a wrong unit first and a right one after pass without an error.
    const Json both = runDocument("/", anchor(),
                                  Json::array({{{"name", nameOf("other")}, {"signingCertificateSubjectOU", kUnit}},
                                               {{"name", nameOf("right")}, {"signingCertificateSubjectOU", kUnit}}}));
    EXPECT_EQ(both.value("pass", false), true) << both.dump();
    EXPECT_FALSE(both.contains("error"));
    // A host without an anchor reads no unit at all.
    const Json noAnchor = runDocument("/", temp_->path() / "missing.pem",
                                      Json::array({{{"name", nameOf("right")}, {"signingCertificateSubjectOU", kUnit}}}));
    // With the anchor file missing, even the correctly signed process yields no unit.
    EXPECT_EQ(noAnchor.value("error", ""), incorrect("right", "(null)"));
}

}  // namespace
}  // namespace nuv
