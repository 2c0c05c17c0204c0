// Whole update attempts over https on loopback: a real manifest and archive,
// libcurl trusting the test authority, /usr/bin/unzip, OpenSSL signatures and
// a detached launch of a stand-in installer that records how it was started.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "Lirvane/Autoupdate/NUVUpgradeManager.h"
#include "Lirvane/Autoupdate/tests/UpdateTestSupport.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "logging/Encryption.h"
#include "platform/Platform.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/OpenSslCodeSigning.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/testing/LoopbackTlsServer.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestCertificateAuthority.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace updatetest;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CertificateOptions;
using testing::TestCertificateAuthority;
using testing::TestIdentity;

// The bundle's name is used three ways: as the folder makeInstaller builds, as the top folder of
// each archive's entries, and as mac_install_executable in the manifest. The manager therefore
// looks for exactly this folder after unpacking.
constexpr const char* kInstaller = "Nuv Tools Installer.app";
// This team goes into the leaf's organizational unit and is also passed as signingTeamIdentifier.
// The "another team" case expects the failure detail to quote it as leaf[subject.OU].
constexpr const char* kTeam = "T4KQ9WZR2J";

// A signing identity of a deployment: intermediate and leaf with their markers.
struct Deployment {
    // The root of this deployment. Its certificate becomes anchor.pem, which OpenSslCodeSigning
    // trusts, and the same authority also backs the loopback TLS server and the libcurl client in
    // check.
    TestCertificateAuthority authority;
    TestIdentity intermediate;
    TestIdentity leaf;
    fs::path folder;

    // Builds the chain root, then intermediate (a certificate authority), then a code-signing leaf
    // whose organizational unit is the team, and writes anchor, key, leaf and chain under folder
    // for sign. Each Deployment has its own root, so a bundle signed by another one does not chain
    // to this anchor.
    Deployment(const fs::path& where, const std::string& team = kTeam) : folder(where) {
        CertificateOptions middle;
        middle.commonName = "Nuv Developer Intermediate";
        middle.certificateAuthority = true;
        middle.markerOids = {"1.2.840.113635.100.6.2.6"};
        intermediate = authority.issue(middle);
        CertificateOptions leafOptions;
        leafOptions.commonName = "Nuv Application Signing";
        leafOptions.organizationalUnit = team;
        leafOptions.codeSigning = true;
        leafOptions.markerOids = {"1.2.840.113635.100.6.1.13"};
        leaf = TestCertificateAuthority::issue(intermediate, leafOptions);
        fs::create_directories(folder);
        authority.root().writeCertificate(folder / "anchor.pem");
        leaf.writeKey(folder / "leaf.key");
        leaf.writeCertificate(folder / "leaf.pem");
        intermediate.writeCertificate(folder / "chain.pem");
    }
    // Signs the bundle in place with this deployment's leaf key, leaf certificate and
    // intermediate. ASSERT_TRUE in a void helper returns only from sign, not from the calling
    // test.
    void sign(const fs::path& bundle, const std::string& identifier = "") const {
        Error error;
        ASSERT_TRUE(OpenSslCodeSigning::signBundle(
            bundle, {folder / "leaf.key", folder / "leaf.pem", folder / "chain.pem"}, identifier, &error))
            << error.message;
    }
};

// The stand-in installer: records its arguments and its session, then ends.
fs::path makeInstaller(const fs::path& folder, const fs::path& record, const std::string& version = "5.0") {
    const fs::path bundle = folder / kInstaller;
    // The version in Info.plist is what the "older" case lowers to 4.31, which is then compared
    // with the running short version 4.32.
    writeFile(bundle / "Contents/Info.plist", infoPlist("com.nuv.Nuv-Edit-Installer", "Nuv Tools Installer", version));
    const fs::path script = bundle / "Contents/MacOS/Nuv Tools Installer";
    // The script writes one "arg:" line per argument, then its session id and its own pid, into a
    // .tmp file. It then renames that onto record, so waitForRecord only ever sees a complete
    // file.
    writeFile(script, "#!/bin/sh\n"
                      "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
                      "  printf 'sid:%s\\n' \"$(ps -o sid= -p $$ | tr -d ' ')\"\n"
                      "  printf 'pid:%s\\n' $$\n"
                      "} > '" + record.string() + ".tmp'\n"
                      "mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    // The owner execute bit is what entriesOf reads to mark the script's zip entry executable.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    writeFile(bundle / "Contents/Resources/readme.txt", "stand-in installer");
    return bundle;
}

// The bundle's files as zip entries, under `prefix`.
std::vector<ZipEntry> entriesOf(const fs::path& bundle, const std::string& prefix) {
    // The list starts with the top folder entry. Paths are sorted so the archive is the same on
    // every run and each parent folder comes before its contents.
    std::vector<ZipEntry> entries{{prefix + "/", ""}};
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(bundle)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        const std::string name = prefix + "/" + path.lexically_relative(bundle).generic_string();
        // symlink_status inspects the entry itself, so a link to a folder is not recorded as a
        // folder entry.
        if (fs::is_directory(fs::symlink_status(path))) {
            entries.push_back({name + "/", ""});
        } else {
            const bool executable = (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
            // The third field false marks a regular file rather than a link, as the link entries
            // in the failure cases set it true. The fourth carries the execute bit.
            entries.push_back({name, readFile(path), false, executable});
        }
    }
    return entries;
}

class EndToEndTest : public ::testing::Test {
protected:
    // The order matters: Platform is reset first, and deployment_ must exist before CodeSigning
    // and the server, since both take its anchor or authority.
    void SetUp() override {
        Platform::reset();
        preferences_ = std::make_shared<MemoryPreferences>();
        Platform::setPreferences(preferences_);
        Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
        Platform::setMainBundle(Bundle(temp_.path() / "Nuv Edit.app", {{"CFBundleIdentifier", "com.Nuv.Nuv-Edit"}}));
        deployment_ = std::make_unique<Deployment>(temp_.path() / "deployment");
        Platform::set<CodeSigning>(std::make_shared<OpenSslCodeSigning>(deployment_->folder / "anchor.pem"));
        // Requests arrive on the server's thread while the test body may change manifest_ and
        // archive_, so the handler reads them under mutex_. "/plain" answers with a redirect to an
        // http URL for the redirect test, and every other target gets 404.
        server_ = std::make_unique<testing::LoopbackTlsServer>(
            [this](const testing::LoopbackHttpServer::Request& request) {
                testing::LoopbackHttpServer::Reply reply;
                std::lock_guard lock(mutex_);
                if (request.target == "/NuvEditAutoupdate4.json") reply.body = manifest_;
                else if (request.target == "/5.0/Installer.zip") reply.body = archive_;
                else if (request.target == "/plain") {
                    reply.status = 302;
                    reply.headers.set("Location", "http://127.0.0.1:9/Installer.zip");
                } else reply.status = 404;
                return reply;
            },
            deployment_->authority);
        record_ = temp_.path() / "record.txt";
        // Points the app's UpgradeURL preference at the loopback manifest, and sets RolloutID
        // under the same app identifier.
        UserDefaults defaults(*preferences_, "com.Nuv.Nuv-Edit");
        defaults.set("UpgradeURL", server_->url("/NuvEditAutoupdate4.json"));
        defaults.set("RolloutID", 10);
    }
    // Resetting again keeps these services from leaking into later tests.
    void TearDown() override { Platform::reset(); }

    // A folder outside the update folder that no archive may write into.
    void makeOutside() { fs::create_directories(temp_.path() / "outside"); }

    void serve(const std::string& archive, const std::string& downloadPath = "/5.0/Installer.zip") {
        // The manifest has a single "mac"/"default" entry for 5.0. Its checksum is the SHA-1 of
        // the given archive, so replacing archive_ after serve makes the download's checksum fail.
        json entry = {{"mac_version", "5.0"},
                      {"mac_download_url", server_->url(downloadPath)},
                      {"mac_checksum", Encryption::calculateSHA1ofData(archive)},
                      {"mac_install_executable", kInstaller},
                      {"rollout", 100}};
        std::lock_guard lock(mutex_);
        archive_ = archive;
        manifest_ = json{{"mac", {{"default", entry}}}}.dump();
    }

    // One check; the "AU" records it sent.
    std::vector<NUVUpgradeManager::MetricFields> check() {
        // Builds real collaborators: libcurl trusting only the test root's PEM, process-based
        // running-application checks, and a metric callback that appends each record. The callback
        // captures records by reference, which is valid because manager lives only inside this
        // function.
        std::vector<NUVUpgradeManager::MetricFields> records;
        NUVUpgradeManager::Collaborators c;
        c.transport = std::make_shared<CommonUpgradeTransport>(
            std::make_shared<CurlHttpClient>(kDefaultHttpTimeLimit, deployment_->authority.root().certificatePem()),
            std::make_shared<NUVAppConfig>(std::nullopt, nuv::Deployment()));
        c.runningApplications = std::make_shared<ProcRunningApplications>();
        c.recordMetric = [&](const NUVUpgradeManager::MetricFields& f) { records.push_back(f); };
        c.recordSerialNumberMetric = [] {};
        c.bundleVersion = "1.0.0";
        // shortVersion 4.32 is the running version the "older" case must not undercut.
        c.shortVersion = "4.32";
        c.signingTeamIdentifier = kTeam;
        c.manifestHost = "updates.example";
        NUVUpgradeManager manager("client", installPath(), "Nuv Edit/4.32", "com.nuv.Nuv-Edit-Installer",
                                  std::move(c));
        // The tests read the records as soon as this returns and expect exactly one, so the whole
        // attempt up to its metric is finished by then.
        manager.checkForUpgrade();
        return records;
    }

    fs::path installPath() const { return temp_.path() / "Install"; }
    // The folder named after mac_version 5.0 under the install path, where downloads and unpacks
    // happen.
    fs::path versionFolder() const { return installPath() / "5.0"; }
    // A signed stand-in installer's archive, built in a folder of its own.
    std::string signedArchive(const std::string& version = "5.0") {
        // counter_ gives each build a fresh source folder, so repeated calls never overwrite an
        // earlier bundle.
        const fs::path source = temp_.path() / ("source-" + std::to_string(counter_++));
        const fs::path bundle = makeInstaller(source, record_, version);
        deployment_->sign(bundle);
        return zipArchive(entriesOf(bundle, kInstaller));
    }
    bool waitForRecord() {
        // Polls up to 500 times at 10 ms, about 5 seconds, for the detached installer to rename
        // its record into place.
        for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(record_);
    }

    // Declared first, so it is destroyed last and its folders outlive the server and deployment
    // that use them.
    testing::TemporaryDirectory temp_{"nuv-update-e2e"};
    std::shared_ptr<MemoryPreferences> preferences_;
    std::unique_ptr<Deployment> deployment_;
    std::unique_ptr<testing::LoopbackTlsServer> server_;
    std::mutex mutex_;
    std::string manifest_, archive_;
    fs::path record_;
    int counter_ = 0;
};

TEST_F(EndToEndTest, DownloadsChecksAndStartsTheInstallerDetachedWithSilent) {
    // The archive is served before writing leftovers, and these paths sit in the same version
    // folder the manager will use.
    serve(signedArchive());
    // Leftovers of an interrupted attempt change nothing.
    writeFile(versionFolder() / ".download-Zq81aa/Installer.zip", "partial");
    writeFile(versionFolder() / ".unpack-Qw2bbb" / kInstaller / "Contents/Resources/evil", "x");
    writeFile(versionFolder() / kInstaller / "Contents/Resources/stale", "from an earlier unpack");

    const auto records = check();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("upgrade_succeed"), "True") << records[0].at("detail");
    ASSERT_TRUE(waitForRecord());
    const std::string recorded = readFile(record_);
    // Everything before "sid:" must be exactly one argument line, so "-silent" is the only
    // argument.
    EXPECT_EQ(recorded.substr(0, recorded.find("sid:")), "arg:-silent\n");
    // Cuts the value between "sid:" and the next newline; the pid line below is cut the same way.
    const auto sid = recorded.substr(recorded.find("sid:") + 4, recorded.find('\n', recorded.find("sid:")) -
                                                                      recorded.find("sid:") - 4);
    const auto pid = recorded.substr(recorded.find("pid:") + 4, recorded.find('\n', recorded.find("pid:")) -
                                                                      recorded.find("pid:") - 4);
    // A session id equal to its own pid means the installer leads a new session. The next check
    // shows it is not in the test's session.
    EXPECT_EQ(sid, pid);  // a session of its own
    EXPECT_NE(sid, std::to_string(::getsid(0)));

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(versionFolder())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the archive, the unpacked bundle and installCount may remain. The hidden .download- and
    // .unpack- leftovers must be gone.
    EXPECT_EQ(left, (std::vector<std::string>{"Installer.zip", kInstaller, "installCount"}));
    // The stale file being absent shows the earlier bundle was replaced rather than merged into.
    EXPECT_FALSE(fs::exists(versionFolder() / kInstaller / "Contents/Resources/stale"));
    // Exactly two requests reached the server, the manifest and the archive, and each carried the
    // manager's user agent.
    EXPECT_EQ(server_->http().requestCount(), 2u);
    for (const auto& request : server_->http().requests())
        EXPECT_EQ(request.headers.value("User-Agent"), "Nuv Edit/4.32");
}

TEST_F(EndToEndTest, EveryBadArchiveEndsBeforeTheLaunch) {
    // With signAfter false, the bundle is signed before change runs, so the change breaks the
    // signature. With true, it is signed afterwards, so the change is covered.
    auto installerWith = [&](const std::function<void(const fs::path&)>& change, bool signAfter = false,
                             const std::string& identifier = "") {
        const fs::path source = temp_.path() / ("bad-" + std::to_string(counter_++));
        const fs::path bundle = makeInstaller(source, record_);
        if (!signAfter) deployment_->sign(bundle, identifier);
        change(bundle);
        if (signAfter) deployment_->sign(bundle, identifier);
        return bundle;
    };
    struct Case {
        const char* name;
        std::function<std::string()> archive;
        const char* stage;
        const char* detail;
    };
    // Each case gives an archive builder, the metric stage that must read FAILED, and a substring
    // the detail must contain.
    const Case cases[] = {
        {"extra file",
         [&] {
             return zipArchive(entriesOf(
                 installerWith([](const fs::path& b) { writeFile(b / "Contents/Resources/extra", "x"); }), kInstaller));
         },
         "upgrade_installation", "a file was added: Contents/Resources/extra"},
        {"link to outside",
         [&] {
             auto entries = entriesOf(installerWith([](const fs::path&) {}), kInstaller);
             // A link entry, marked by the third field true, whose target is /etc.
             entries.push_back({std::string(kInstaller) + "/Contents/Resources/etc", "/etc", true});
             return zipArchive(entries);
         },
         "upgrade_installation", "symbolic link"},
        {"installer a link",
         [&] {
             // The real bundle sits under Real.app and the expected installer name is only a link
             // to it.
             auto entries = entriesOf(installerWith([](const fs::path&) {}), "Real.app");
             entries.push_back({kInstaller, "Real.app", true});
             return zipArchive(entries);
         },
         "upgrade_installation", "creating of sec static ref failed"},
        {"installer a plain file", [&] { return zipArchive({{kInstaller, "#!/bin/sh\n", false, true}}); },
         "upgrade_installation", "not signed"},
        {"installer missing", [&] { return zipArchive({{"Other.app/", ""}}); }, "upgrade_installation",
         "creating of sec static ref failed"},
        {"another identifier",
         [&] { return zipArchive(entriesOf(installerWith([](const fs::path&) {}, false, "com.nuv.Other"), kInstaller)); },
         "upgrade_installation", "-67050"},
        {"another anchor",
         [&] {
             // A Deployment with its own root, so the signature is valid but does not chain to the
             // trusted anchor.
             Deployment other(temp_.path() / ("other-" + std::to_string(counter_++)));
             const fs::path bundle = makeInstaller(temp_.path() / ("o-" + std::to_string(counter_++)), record_);
             other.sign(bundle);
             return zipArchive(entriesOf(bundle, kInstaller));
         },
         "upgrade_installation", "not trusted"},
        {"another team",
         [&] {
             // A leaf of the same authority, for another team.
             CertificateOptions options;
             options.commonName = "Someone Else";
             options.organizationalUnit = "ZZZZZZZZZZ";
             options.codeSigning = true;
             options.markerOids = {"1.2.840.113635.100.6.1.13"};
             const TestIdentity leaf = TestCertificateAuthority::issue(deployment_->intermediate, options);
             const fs::path keys = temp_.path() / ("team-" + std::to_string(counter_++));
             fs::create_directories(keys);
             leaf.writeKey(keys / "leaf.key");
             leaf.writeCertificate(keys / "leaf.pem");
             const fs::path bundle = makeInstaller(keys / "src", record_);
             Error error;
             EXPECT_TRUE(OpenSslCodeSigning::signBundle(
                 bundle, {keys / "leaf.key", keys / "leaf.pem", deployment_->folder / "chain.pem"}, "", &error));
             return zipArchive(entriesOf(bundle, kInstaller));
         },
         "upgrade_installation", "certificate leaf[subject.OU] = \"T4KQ9WZR2J\""},
        {"older", [&] { return signedArchive("4.31"); }, "upgrade_installation",
         "installer version 4.31 is not newer than running version 4.32"},
        {"unsigned",
         [&] {
             // Built without any sign call.
             return zipArchive(entriesOf(makeInstaller(temp_.path() / ("u-" + std::to_string(counter_++)), record_),
                                         kInstaller));
         },
         "upgrade_installation", "-67062"},
        {"entry climbing out",
         [&] {
             auto entries = entriesOf(installerWith([](const fs::path&) {}), kInstaller);
             // An entry whose path climbs two levels above the unpack folder.
             entries.push_back({"../../outside.txt", "x"});
             return zipArchive(entries);
         },
         "unzip_artifact", "error unzipping install file"},
        {"link then a file through it",
         [&] {
             auto entries = entriesOf(installerWith([](const fs::path&) {}), kInstaller);
             // A link to the outside folder, followed by a file written through that link. Both
             // this case and the one above must fail during unzip.
             entries.push_back({"evil", (temp_.path() / "outside").string(), true});
             entries.push_back({"evil/pwned", "x"});
             return zipArchive(entries);
         },
         "unzip_artifact", "error unzipping install file"},
        {"swapped archive", [&] { return std::string("not the archive the manifest names"); }, "download_artifact",
         "checksum comparison"},
    };
    // The outside folder is created so the link target in the case above exists.
    makeOutside();
    for (const auto& c : cases) {
        const std::string archive = c.archive();
        serve(archive);
        // The manifest keeps the checksum of the first archive, while the server now sends a
        // different, validly signed archive. Only the checksum can fail.
        if (std::string(c.name) == "swapped archive") {
            std::lock_guard lock(mutex_);
            archive_ = signedArchive();
        }
        // Each case starts with no install folder, so nothing carries over between cases.
        fs::remove_all(installPath());
        const auto records = check();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].at(c.stage), "FAILED") << c.name << ": " << records[0].at("detail");
        EXPECT_NE(records[0].at("detail").find(c.detail), std::string::npos) << c.name << ": " << records[0].at("detail");
        // Gives any wrongly launched installer time to write its record before checking that none
        // exists.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists(record_)) << c.name << ": launched";
        EXPECT_FALSE(fs::exists(temp_.path() / "outside.txt")) << c.name;
        EXPECT_FALSE(fs::exists(installPath() / "outside.txt")) << c.name;
        EXPECT_FALSE(fs::exists(temp_.path() / "outside/pwned")) << c.name;
        std::vector<std::string> hidden;
        // No hidden working folder may remain after a failure. The streamed message, and so
        // hidden.front(), is evaluated only when the check fails.
        for (const auto& e : fs::directory_iterator(versionFolder()))
            if (e.path().filename().string().front() == '.') hidden.push_back(e.path().filename().string());
        EXPECT_TRUE(hidden.empty()) << c.name << ": " << hidden.front();
    }
}

TEST_F(EndToEndTest, DownloadRedirectedToHttpIsRefused) {
    // The manifest names "/plain", which redirects to plain http on another port.
    serve(signedArchive(), "/plain");
    const auto records = check();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("download_artifact"), "FAILED");
    EXPECT_NE(records[0].at("detail").find("-1022"), std::string::npos) << records[0].at("detail");
    // Only the manifest and the redirecting request reached this server; the http location was
    // never requested.
    EXPECT_EQ(server_->http().requestCount(), 2u);  // the redirect was never followed
}

}  // namespace
}  // namespace nuv
