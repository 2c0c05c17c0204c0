/*
 * End-to-end tests of NUVUpgradeManager's update check in a scripted world. UpdateWorld registers
 * in-memory preferences, fake code signing, a fake HTTP client that answers by URL, fake running
 * applications and a temporary install folder, then builds the manager lazily on first use. A
 * table of rows each arranges a fresh world, runs one check and compares the single metrics record
 * or its absence, the level of a logged line, whether the in-progress mark stays and whether the
 * installer was launched. Further tests cover a full install, the attempt counter, disabled and
 * development builds, concurrent checks and the check timer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "Lirvane/Autoupdate/NUVUpgradeManager.h"
#include "Lirvane/Autoupdate/tests/UpdateTestSupport.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "logging/Encryption.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/FakeCodeSigning.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace updatetest;
using nlohmann::json;

// The manifest URL placed in the defaults; the world's client routes every request to the manifest
// host to the manifest answer and everything else to the download answer.
constexpr const char* kManifestURL = "https://updates.test/NuvEditAutoupdate4.json";
constexpr const char* kDownloadURL = "https://cdn.test/5.0/Installer.zip";
constexpr const char* kInstaller = "Nuv Tools Installer.app";
constexpr const char* kEditDomain = "com.Nuv.Nuv-Edit";

// Declared ahead so UpdateWorld can checksum its archive; the definition is at the end.
std::string sha1Of(const std::string& data);

// One update check's world: preferences, an HTTP client that answers by URL,
// code signatures as told, recorded launches, metrics and log lines.
class UpdateWorld {
public:
    // Resets the platform and registers every port before any manager exists, since the manager is
    // built from them on first use.
    UpdateWorld() : root_("nuv-update") {
        Platform::reset();
        preferences_ = std::make_shared<MemoryPreferences>();
        Platform::setPreferences(preferences_);
        // Archives are unpacked by the real unzip.
        Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
        Platform::setMainBundle(Bundle(root_.path() / "Nuv Edit.app", {{"CFBundleIdentifier", kEditDomain}}));
        signing_ = std::make_shared<testing::FakeCodeSigning>();
        Platform::set<CodeSigning>(signing_);
        http_ = std::make_shared<testing::FakeHttpClient>();
        // Every request reaches answer(), so rows can replace the answers even after the manager
        // has been built.
        http_->setHandler([this](const HttpRequest& request, HttpResponse& response, const HttpTransfer&,
                                 Error* error) { return answer(request, response, error); });
        apps_ = std::make_shared<testing::FakeRunningApplications>();
        // RolloutID 40 is the client's canary value: entries with rollout 50 include it and 39
        // excludes it.
        defaults().set("UpgradeURL", kManifestURL);
        defaults().set("RolloutID", 40);
        // The default archive holds an installer at version 5.0, and the default manifest has only
        // a default entry.
        archive = zipArchive(installerEntries(kInstaller, "5.0"));
        manifest = {{"mac", {{"default", entry()}}}};
    }
    ~UpdateWorld() { Platform::reset(); }

    // The checksum is taken from the current archive, so a row that replaces the archive must
    // rebuild the manifest afterwards, as archiveOf does.
    json entry(const std::string& version = "5.0") const {
        return {{"mac_version", version},      {"mac_download_url", kDownloadURL},
                {"mac_checksum", sha1Of(archive)}, {"mac_install_executable", kInstaller},
                {"rollout", 50}};
    }

    UserDefaults defaults() { return UserDefaults(*preferences_, kEditDomain); }

    // Built once, on the first call: bundleVersion, team and the collaborators are read here, so
    // rows must set them before the first check.
    NUVUpgradeManager& manager() {
        if (!manager_) {
            NUVUpgradeManager::Collaborators c;
            // The transport wraps the fake client in the https-only layer, so scheme checks run
            // before the fake sees a request.
            c.transport = std::make_shared<CommonUpgradeTransport>(
                http_, std::make_shared<NUVAppConfig>(std::nullopt, Deployment()));
            c.runningApplications = apps_;
            c.recordMetric = [this](const NUVUpgradeManager::MetricFields& f) { metrics.push_back(f); };
            c.recordSerialNumberMetric = [this] { ++serialNumberMetrics; };
            // The timer test derives its expected period from this fixed value.
            c.random = [] { return 1234567L; };
            c.uniformRandom = [](std::uint32_t) { return 6u; };
            c.bundleVersion = bundleVersion;
            c.shortVersion = "4.32";
            c.signingTeamIdentifier = team;
            c.manifestHost = "updates.example";
            // The installer bundle identifier given here appears in the signing requirement
            // checked by the success test.
            manager_.emplace("client", installPath(), "Nuv Edit/4.32", "com.nuv.Nuv-Edit-Installer", std::move(c));
        }
        return *manager_;
    }

    void check() {
        // The manifest is read when the check runs, so a row may change it.
        manager().checkForUpgrade();
    }

    fs::path installPath() const { return root_.path() / "Install"; }
    fs::path versionFolder() const { return installPath() / "5.0"; }
    std::vector<HttpRequest> requests() const { return http_->requests(); }
    // Counts only requests to the download host, so a check stopped before downloading adds
    // nothing.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : http_->requests()) n += r.url.rfind("https://cdn.test", 0) == 0 ? 1 : 0;
        return n;
    }

    // What the client answers; rows change these.
    std::function<HttpOutcome(const HttpRequest&, HttpResponse&, Error*)> manifestAnswer;
    std::function<HttpOutcome(const HttpRequest&, HttpResponse&, Error*)> downloadAnswer;
    json manifest;
    std::optional<std::string> manifestText;
    std::string archive;
    std::string bundleVersion = "1.0.0";
    std::string team = "T4KQ9WZR2J";
    std::vector<NUVUpgradeManager::MetricFields> metrics;
    int serialNumberMetrics = 0;
    std::shared_ptr<testing::FakeCodeSigning> signing_;
    std::shared_ptr<testing::FakeRunningApplications> apps_;

private:
    // Manifest requests get the scripted answer if set, otherwise 200 with manifestText when given
    // or the manifest's JSON dump; every other request gets downloadAnswer or 200 with the
    // archive.
    HttpOutcome answer(const HttpRequest& request, HttpResponse& response, Error* error) {
        if (request.url == kManifestURL || request.url.rfind("https://updates.test", 0) == 0) {
            if (manifestAnswer) return manifestAnswer(request, response, error);
            response.status = 200;
            response.body = manifestText ? *manifestText : manifest.dump();
            return HttpOutcome::Completed;
        }
        if (downloadAnswer) return downloadAnswer(request, response, error);
        response.status = 200;
        response.body = archive;
        return HttpOutcome::Completed;
    }

    // Declared before manager_, so the manager is destroyed before the temporary folder.
    testing::TemporaryDirectory root_;
    std::shared_ptr<MemoryPreferences> preferences_;
    std::shared_ptr<testing::FakeHttpClient> http_;
    std::optional<NUVUpgradeManager> manager_;
};

std::string sha1Of(const std::string& data);

// Every scripted failure is a URL-loading error with the given code; in the rows -1009 sends no
// record, while -1004 does.
HttpOutcome failure(HttpResponse&, Error* error, std::int64_t code) {
    Error::report(error, Error(kURLErrorDomain, code, "scripted failure"));
    return HttpOutcome::Failed;
}

// A 302 naming another URL; with an http target the https-only client refuses the follow-up with
// -1022.
HttpOutcome redirectTo(HttpResponse& response, const std::string& target) {
    response.status = 302;
    response.redirectUrl = target;
    return HttpOutcome::Completed;
}

// The expected record: the stage that failed ("" none failed: success),
// "disabled", or nullptr for no record.
struct Row {
    const char* name;
    std::function<void(UpdateWorld&)> arrange;
    const char* failedStage;
    const char* detail;         // part of "detail" (and of the logged line)
    std::int32_t logFlag;       // the level of the line holding `detail` or `logLine`
    const char* logLine;        // a line logged when no record is sent
    // Whether the manager still holds upgrade info, the in-progress mark, after the check.
    bool markKept = false;
    // Whether exactly one launch is expected.
    bool launched = false;
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        NVLog::sharedLog().setGeneralLogLevel(15);
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
    }
    void TearDown() override {
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
    }
    // The flag of the first captured line containing part, or nothing when no line does.
    std::optional<std::int32_t> flagOfLine(const std::string& part) {
        LogFacility::shared().flush();
        for (const auto& line : sink_->lines())
            if (line.text.find(part) != std::string::npos) return line.flag;
        return std::nullopt;
    }
    std::shared_ptr<testing::CapturingSink> sink_;
};

// Stages before the failed one read PASSED, the failed one FAILED and later ones NOT_CHECKED, and
// an empty failedStage makes all four PASSED. For example unzip_artifact gives PASSED, PASSED,
// FAILED, NOT_CHECKED.
void expectRecord(const NUVUpgradeManager::MetricFields& record, const std::string& failedStage,
                  const std::string& detail, const std::string& name,
                  const std::string& canaryURL = kManifestURL) {
    const std::vector<std::string> stages = {"versions_check", "download_artifact", "unzip_artifact",
                                             "upgrade_installation"};
    const auto failedAt = std::find(stages.begin(), stages.end(), failedStage) - stages.begin();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const char* expected = failedStage.empty() ? "PASSED"
                               : static_cast<long>(i) < failedAt ? "PASSED"
                               : static_cast<long>(i) == failedAt ? "FAILED"
                                                                  : "NOT_CHECKED";
        EXPECT_EQ(record.at(stages[i]), expected) << name << " " << stages[i];
    }
    EXPECT_EQ(record.at("upgrade_succeed"), failedStage.empty() ? "True" : "False") << name;
    EXPECT_EQ(record.at("upgrade_disabled"), "False") << name;
    // Always 40, the RolloutID UpdateWorld sets.
    EXPECT_EQ(record.at("current_canary"), "40") << name;
    // The record names whatever UpgradeURL the defaults hold, http included.
    EXPECT_EQ(record.at("canary_url"), canaryURL) << name;
    if (failedStage.empty()) EXPECT_EQ(record.at("detail"), "NULL") << name;
    else EXPECT_NE(record.at("detail").find(detail), std::string::npos) << name << ": " << record.at("detail");
}

TEST_F(ManagerTest, EveryOutcomeOfOneCheck) {
    // Row builders: download scripts the download answer, withEntry edits the default entry, and
    // archiveOf replaces the archive and rebuilds the manifest so the checksum still matches.
    const auto download = [](auto answer) { return [answer](UpdateWorld& w) { w.downloadAnswer = answer; }; };
    const auto withEntry = [](auto change) {
        return [change](UpdateWorld& w) {
            json e = w.entry();
            change(e);
            w.manifest = {{"mac", {{"default", e}}}};
        };
    };
    const auto archiveOf = [](std::vector<ZipEntry> entries) {
        return [entries](UpdateWorld& w) {
            w.archive = zipArchive(entries);
            w.manifest = {{"mac", {{"default", w.entry()}}}};
        };
    };
    auto installer = installerEntries(kInstaller, "5.0");
    auto withExtra = installer;
    withExtra.push_back({std::string(kInstaller) + "/Contents/Resources/extra", "x"});

    // Rows follow the check's order: fetching and reading the manifest, then the version and
    // rollout choice, the attempt limit, download and checksum, unzip, the installer's signature
    // and version, and launch. A -1009 failure, a not-newer entry and an out-of-rollout entry send
    // no record; every other failure sends one that names its stage.
    const Row rows[] = {
        {"no internet at the manifest",
         [](UpdateWorld& w) { w.manifestAnswer = [](auto&, auto& r, auto* e) { return failure(r, e, -1009); }; },
         nullptr, nullptr, LogFlagError, "Error getting data from api server"},
        {"other transport error at the manifest",
         [](UpdateWorld& w) { w.manifestAnswer = [](auto&, auto& r, auto* e) { return failure(r, e, -1004); }; },
         "versions_check", "Error getting data from api server", LogFlagError, nullptr},
        {"manifest over http",
         [](UpdateWorld& w) { w.defaults().set("UpgradeURL", "http://updates.test/NuvEditAutoupdate4.json"); },
         "versions_check", "Error getting data from api server: NSURLErrorDomain -1022", LogFlagError, nullptr},
        {"manifest redirected to http",
         [](UpdateWorld& w) {
             w.manifestAnswer = [](auto&, auto& r, auto*) { return redirectTo(r, "http://updates.test/m.json"); };
         },
         "versions_check", "Error getting data from api server: NSURLErrorDomain -1022", LogFlagError, nullptr},
        {"empty manifest", [](UpdateWorld& w) { w.manifestText = ""; }, "versions_check",
         "no response from api server, aborting", LogFlagWarning, nullptr},
        {"manifest not UTF-8", [](UpdateWorld& w) { w.manifestText = "{\"mac\":\"\xff\"}"; }, "versions_check",
         "no response from api server, aborting", LogFlagWarning, nullptr},
        {"manifest over 1 MiB",
         [](UpdateWorld& w) { w.manifestText = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}"; },
         "versions_check", "no response from api server, aborting", LogFlagWarning, nullptr},
        {"an HTML page", [](UpdateWorld& w) { w.manifestText = "<html><body>502 Bad Gateway</body></html>"; },
         "versions_check", "error parsing response for new version check: NSCocoaErrorDomain 3840", LogFlagWarning,
         nullptr},
        {"nested too deep", [](UpdateWorld& w) { w.manifestText = std::string(70, '[') + std::string(70, ']'); },
         "versions_check", "error parsing response", LogFlagWarning, nullptr},
        {"wrong kinds: mac a list", [](UpdateWorld& w) { w.manifest = {{"mac", json::array()}}; }, "versions_check",
         "malformed or incomplete", LogFlagWarning, nullptr},
        {"wrong kinds: entry a text", [](UpdateWorld& w) { w.manifest = {{"mac", {{"default", "5.0"}}}}; },
         "versions_check", "malformed or incomplete", LogFlagWarning, nullptr},
        {"wrong kinds: checksum a number", withEntry([](json& e) { e["mac_checksum"] = 5; }), "versions_check",
         "malformed or incomplete", LogFlagWarning, nullptr},
        {"version names no folder", withEntry([](json& e) { e["mac_version"] = "9/../../x"; }), "versions_check",
         "malformed or incomplete", LogFlagWarning, nullptr},
        {"version \"..\"", withEntry([](json& e) { e["mac_version"] = ".."; }), "versions_check",
         "malformed or incomplete", LogFlagWarning, nullptr},
        {"version holding a newline", withEntry([](json& e) { e["mac_version"] = "5.0\n"; }), "versions_check",
         "malformed or incomplete", LogFlagWarning, nullptr},
        {"installer name a path", withEntry([](json& e) { e["mac_install_executable"] = "../x.app"; }),
         "versions_check", "malformed or incomplete", LogFlagWarning, nullptr},
        {"not newer", withEntry([](json& e) { e["mac_version"] = "4.32"; }), nullptr, nullptr, LogFlagInfo,
         "no new version available"},
        {"outside the rollout", withEntry([](json& e) { e["rollout"] = 39; }), nullptr, nullptr, LogFlagInfo,
         "Rollout Id is above upgrade rollout value."},
        {"huge rollout saturates to none", withEntry([](json& e) { e["rollout"] = 18446744073709551615ULL; }),
         nullptr, nullptr, LogFlagInfo, "Rollout Id is above upgrade rollout value."},
        {"fractional rollout", withEntry([](json& e) { e["rollout"] = 40.9; }), "", nullptr, LogFlagDebug,
         nullptr, false, true},
        {"text rollout", withEntry([](json& e) { e["rollout"] = "abc"; }), nullptr, nullptr, LogFlagInfo,
         "Rollout Id is above upgrade rollout value."},
        {"attempt limit reached", [](UpdateWorld& w) { writeFile(w.versionFolder() / "installCount", "5"); },
         "download_artifact", "cancelling install, as max allowed download attempts have been reached",
         LogFlagWarning, nullptr},
        {"no internet at the download", download([](auto&, auto& r, auto* e) { return failure(r, e, -1009); }),
         nullptr, nullptr, LogFlagError, "Installer download failed"},
        {"download refused", download([](auto&, auto& r, auto* e) { return failure(r, e, -1004); }),
         "download_artifact", "Installer download failed", LogFlagError, nullptr},
        {"download redirected to http",
         download([](auto&, auto& r, auto*) { return redirectTo(r, "http://cdn.test/Installer.zip"); }),
         "download_artifact", "Installer download failed, NSURLErrorDomain -1022", LogFlagError, nullptr},
        {"download over http", withEntry([](json& e) { e["mac_download_url"] = "http://cdn.test/5.0/Installer.zip"; }),
         "download_artifact", "Installer download failed, NSURLErrorDomain -1022", LogFlagError, nullptr},
        {"download URL ending in /", withEntry([](json& e) { e["mac_download_url"] = "https://cdn.test/5.0/"; }),
         "download_artifact", "does not name an archive file", LogFlagError, nullptr},
        {"download URL %2e%2e", withEntry([](json& e) { e["mac_download_url"] = "https://cdn.test/5.0/%2e%2e"; }),
         "download_artifact", "does not name an archive file", LogFlagError, nullptr},
        {"download URL a%2Fb", withEntry([](json& e) { e["mac_download_url"] = "https://cdn.test/a%2Fb"; }),
         "download_artifact", "does not name an archive file", LogFlagError, nullptr},
        {"download URL installCount",
         withEntry([](json& e) { e["mac_download_url"] = "https://cdn.test/installCount"; }), "download_artifact",
         "does not name an archive file", LogFlagError, nullptr},
        {"download URL the installer's name",
         withEntry([](json& e) { e["mac_download_url"] = "https://cdn.test/Nuv%20Tools%20Installer.app"; }),
         "download_artifact", "does not name an archive file", LogFlagError, nullptr},
        {"download URL not a URL", withEntry([](json& e) { e["mac_download_url"] = "not a url"; }),
         "download_artifact", "does not name an archive file", LogFlagError, nullptr},
        {"upper-case digest", withEntry([](json& e) {
             // An upper-case copy of the digest no longer matches the computed one.
             std::string d = e["mac_checksum"];
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             e["mac_checksum"] = d;
         }),
         "download_artifact", "file downloaded failed checksum comparison", LogFlagError, nullptr},
        {"error page in place of the archive",
         download([](auto&, auto& r, auto*) {
             // A 404 body is kept like an archive, so it fails the checksum rather than the
             // transport.
             r.status = 404;
             r.body = "not found";
             return HttpOutcome::Completed;
         }),
         "download_artifact", "file downloaded failed checksum comparison", LogFlagError, nullptr},
        {"archive truncated",
         [](UpdateWorld& w) {
             // Half the real archive: the checksum stops it before unzip.
             const std::string whole = w.archive;
             w.downloadAnswer = [whole](auto&, auto& r, auto*) {
                 r.status = 200;
                 r.body = whole.substr(0, whole.size() / 2);
                 return HttpOutcome::Completed;
             };
         },
         "download_artifact", "checksum comparison", LogFlagError, nullptr},
        {"not a zip",
         [](UpdateWorld& w) {
             // Begins like a zip but is not one; the manifest is rebuilt so the checksum passes
             // and the unzip step fails.
             w.archive = "PK\x03\x04 but nothing of a zip after that";
             w.manifest = {{"mac", {{"default", w.entry()}}}};
         },
         "unzip_artifact", "error unzipping install file", LogFlagError, nullptr},
        {"entry climbing out", archiveOf({installer[0], {"../escaped.txt", "x"}}), "unzip_artifact",
         "error unzipping install file, abandoning update", LogFlagError, nullptr},
        {"absolute entry", archiveOf({installer[0], {"/tmp/nuv-absolute-entry.txt", "x"}}), "unzip_artifact",
         "error unzipping install file", LogFlagError, nullptr},
        {"empty installer name",
         [](UpdateWorld& w) {
             json e = w.entry();
             e["mac_install_executable"] = "";
             w.manifest = {{"mac", {{"default", e}}}};
         },
         "unzip_artifact", "no executable name parsed from download info, abandoning update", LogFlagError, nullptr},
        {"static code fails",
         [](UpdateWorld& w) { w.signing_->failStaticCode(codeSigningError(errSecCSStaticCodeNotFound, "none")); },
         "upgrade_installation", "creating of sec static ref failed with error", LogFlagError, nullptr},
        {"team not ten letters", [](UpdateWorld& w) { w.team = "T4KQ9WZR2"; }, "upgrade_installation",
         "creating of sec requirement ref failed with error", LogFlagError, nullptr},
        {"lower-case team", [](UpdateWorld& w) { w.team = "t4kq9wzr2j"; }, "upgrade_installation",
         "creating of sec requirement ref failed", LogFlagError, nullptr},
        {"signature fails",
         [](UpdateWorld& w) { w.signing_->failValidity(codeSigningError(errSecCSReqFailed, "not the team")); },
         "upgrade_installation", "verification of secStaticCodeRef failed with error: NSOSStatusErrorDomain -67050",
         LogFlagError, nullptr},
        {"older installer", archiveOf(installerEntries(kInstaller, "4.31")), "upgrade_installation",
         "installer version 4.31 is not newer than running version 4.32", LogFlagError, nullptr},
        {"same-version installer", archiveOf(installerEntries(kInstaller, "4.32")), "upgrade_installation",
         "installer version 4.32 is not newer", LogFlagError, nullptr},
        {"launch fails",
         [](UpdateWorld& w) { w.apps_->failLaunches(errnoError("posix_spawn", EACCES)); }, "upgrade_installation",
         "installer launch failed with error", LogFlagError, nullptr},
        {"installer launched", [](UpdateWorld&) {}, "", nullptr, LogFlagDebug, nullptr, false, true},
    };

    // Each row gets a fresh world, so nothing carries over between rows.
    for (const auto& row : rows) {
        UpdateWorld world;
        row.arrange(world);
        world.check();
        const std::string name = row.name;
        // The serial-number metric is sent once on every check, whatever its outcome.
        EXPECT_EQ(world.serialNumberMetrics, 1) << name;
        if (!row.failedStage) {
            EXPECT_TRUE(world.metrics.empty()) << name << ": " << world.metrics.size();
        } else {
            ASSERT_EQ(world.metrics.size(), 1u) << name;
            // canary_url is compared with the UpgradeURL in the defaults, which the http rows
            // change.
            expectRecord(world.metrics[0], row.failedStage, row.detail ? row.detail : "", name,
                         *world.defaults().string("UpgradeURL"));
        }
        const char* line = row.detail ? row.detail : row.logLine;
        if (line) {
            EXPECT_EQ(flagOfLine(line), row.logFlag) << name;
        }
        // No row keeps the mark, so every check here clears it when it ends.
        EXPECT_EQ(world.manager().upgradeInfo() != nullptr, row.markKept) << name;
        EXPECT_EQ(world.apps_->launched().size(), row.launched ? 1u : 0u) << name;
        // Nothing is ever written outside the update folder.
        EXPECT_FALSE(fs::exists(world.installPath().parent_path() / "escaped.txt")) << name;
        EXPECT_FALSE(fs::exists("/tmp/nuv-absolute-entry.txt")) << name;
        sink_->lines();
    }
}

TEST_F(ManagerTest, LaunchesTheArchivesInstallerWithSilentAndLeavesNoStaleFiles) {
    UpdateWorld world;
    // Leftovers of an interrupted attempt and of an earlier unpack.
    writeFile(world.versionFolder() / ".download-abc123/Installer.zip", "partial");
    writeFile(world.versionFolder() / ".unpack-xyz789/Nuv Tools Installer.app/Contents/Info.plist", "old");
    fs::create_symlink("/etc", world.versionFolder() / ".unpack-xyz789/Nuv Tools Installer.app/etc");
    writeFile(world.versionFolder() / kInstaller / "Contents/Resources/stale", "old");
    world.check();
    ASSERT_EQ(world.metrics.size(), 1u);
    expectRecord(world.metrics[0], "", "", "success");
    const auto launched = world.apps_->launched();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].bundlePath, world.versionFolder() / kInstaller);
    EXPECT_EQ(launched[0].arguments, std::vector<std::string>{"-silent"});
    // Only the unpacked installer inside the version folder is checked.
    EXPECT_EQ(world.signing_->staticCodePaths(), std::vector<std::string>{(world.versionFolder() / kInstaller).string()});
    // The requirement ties the installer to the team identifier and the installer bundle
    // identifier given to the manager.
    EXPECT_EQ(world.signing_->validatedRequirements(),
              std::vector<std::string>{"anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and "
                                       "certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
                                       "leaf[subject.OU]=T4KQ9WZR2J and identifier \"com.nuv.Nuv-Edit-Installer\""});
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(world.versionFolder())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the archive, the installer and the counter remain in the version folder.
    EXPECT_EQ(left, (std::vector<std::string>{"Installer.zip", kInstaller, "installCount"}));
    EXPECT_FALSE(fs::exists(world.versionFolder() / kInstaller / "Contents/Resources/stale"));
    EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link was removed, not followed
    // One download attempt recorded.
    EXPECT_EQ(readFile(world.versionFolder() / "installCount"), "1");
    // The kept archive is the whole downloaded body.
    EXPECT_EQ(readFile(world.versionFolder() / "Installer.zip"), world.archive);
    // The requests carried the user agent and only https.
    for (const auto& request : world.requests()) {
        EXPECT_EQ(request.headers.value("User-Agent"), "Nuv Edit/4.32");
        EXPECT_EQ(request.url.rfind("https://", 0), 0u);
    }
}

TEST_F(ManagerTest, AttemptCounterAllowsFiveDownloadsAndGivesBackUnansweredOnes) {
    UpdateWorld world;
    // -1004 is a transport failure with no answer at all, so it does not count as an attempt.
    world.downloadAnswer = [](auto&, auto& r, auto* e) { return failure(r, e, -1004); };
    world.check();
    world.check();
    EXPECT_EQ(readFile(world.versionFolder() / "installCount"), "0");  // no answer: given back
    // A 500 answer is an answer: each such check counts an attempt and then fails the checksum.
    world.downloadAnswer = [](auto&, auto& r, auto*) {
        r.status = 500;
        r.body = "oops";
        return HttpOutcome::Completed;
    };
    for (int i = 1; i <= 5; ++i) {
        world.check();
        EXPECT_EQ(readFile(world.versionFolder() / "installCount"), std::to_string(i));
    }
    const auto before = world.downloads();
    world.metrics.clear();
    world.check();  // the sixth
    // No new download request was made.
    EXPECT_EQ(world.downloads(), before);
    ASSERT_EQ(world.metrics.size(), 1u);
    EXPECT_EQ(world.metrics[0].at("detail"),
              "[NVUpgradeManager downloadNewInstaller] - cancelling install, as max allowed download attempts have "
              "been reached");

    // A count that is no number counts as 0; a negative one too.
    for (const char* text : {"many", "-7", ""}) {
        // A count of "many", "-7" or empty reads as 0, so the check proceeds, writes 1 and
        // launches.
        UpdateWorld fresh;
        writeFile(fresh.versionFolder() / "installCount", text);
        fresh.check();
        EXPECT_EQ(readFile(fresh.versionFolder() / "installCount"), "1") << text;
        EXPECT_EQ(fresh.apps_->launched().size(), 1u) << text;
    }
}

TEST_F(ManagerTest, DisabledDevelopmentAndConcurrentChecks) {
    {
        UpdateWorld world;
        // RolloutID 0 is replaced at the check; the record and the defaults then both hold 7.
        world.defaults().set("RolloutID", 0);
        // The text YES is stored back as the boolean true.
        world.defaults().set("UpgradeDisabled", "YES");
        world.check();
        ASSERT_EQ(world.metrics.size(), 1u);
        EXPECT_EQ(world.metrics[0].at("upgrade_disabled"), "True");
        EXPECT_EQ(world.metrics[0].at("canary_url"), "");
        EXPECT_EQ(world.metrics[0].at("versions_check"), "NOT_CHECKED");
        EXPECT_EQ(world.metrics[0].at("current_canary"), "7");  // made at the check, though disabled
        EXPECT_EQ(world.defaults().integer("RolloutID"), 7);
        EXPECT_EQ(world.defaults().object("UpgradeDisabled"), plist::Value(true));
        EXPECT_TRUE(world.requests().empty());
        EXPECT_EQ(flagOfLine("user prefs have disabled upgrades... aborting upgrade check"), LogFlagDebug);
    }
    {
        UpdateWorld world;
        // With the bundle version DebugVersion.IDE every check skips the network and reports an
        // update in progress, and the mark is never cleared.
        world.bundleVersion = "DebugVersion.IDE";
        world.check();
        world.check();
        EXPECT_TRUE(world.metrics.empty());
        EXPECT_TRUE(world.requests().empty());
        EXPECT_NE(world.manager().upgradeInfo(), nullptr);  // the mark stays
        EXPECT_EQ(flagOfLine("update check request skipped, as there seems to be an update in progress"), LogFlagInfo);
    }
    {
        // Two checks at once: the second finds the mark and ends.
        UpdateWorld world;
        // The first check blocks inside its manifest answer until released, so the second check
        // runs while the first holds the mark.
        std::atomic<int> manifests{0};
        std::promise<void> release;
        auto released = release.get_future().share();
        world.manifestAnswer = [&, released](auto&, auto& r, auto*) {
            ++manifests;
            released.wait();
            r.status = 200;
            r.body = world.manifest.dump();
            return HttpOutcome::Completed;
        };
        std::thread first([&] { world.check(); });
        while (manifests.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        world.check();
        release.set_value();
        first.join();
        // Only one manifest request: the second check ended at the mark.
        EXPECT_EQ(manifests.load(), 1);
        EXPECT_EQ(world.apps_->launched().size(), 1u);
    }
    {
        // Without "UpgradeURL", or with one that is no URL, the built-in one.
        UpdateWorld world;
        // An UpgradeURL that is not a URL falls back to the built-in manifest URL on manifestHost.
        world.defaults().set("UpgradeURL", "not a url");
        world.check();
        ASSERT_FALSE(world.requests().empty());
        EXPECT_EQ(world.requests()[0].url, "https://updates.example/NuvEditAutoupdate4.json");
        EXPECT_EQ(world.manager().defaultManifestURL(), "https://updates.example/NuvEditAutoupdate4.json");
    }
}

TEST_F(ManagerTest, TimersFireOnTheRunLoopAndCheckOnANewThread) {
    UpdateWorld world;
    auto loop = std::make_shared<ManualRunLoop>();
    // A manual run loop: timers fire only when the test advances it.
    Platform::setRunLoop(loop);
    world.manager().startUpgradeCheckTimer();
    // 1234567 % 3600 is 3367, so the period is 23400 - 3367 = 20033 seconds, as the logged line
    // says.
    EXPECT_EQ(world.manager().timerPeriod(), std::chrono::seconds(23400 - 1234567 % 3600));
    EXPECT_EQ(flagOfLine("upgrade Timer period set to 20033s"), LogFlagDebug);
    // The first check comes after 30 seconds, on a thread of its own.
    loop->advance(std::chrono::seconds(29));
    EXPECT_EQ(world.serialNumberMetrics, 0);
    // At 30 seconds the first check fires on its own thread, so the test polls every 10 ms, for up
    // to 10 seconds, until a launch is recorded and the mark is gone.
    loop->advance(std::chrono::seconds(1));
    for (int i = 0; i < 1000 && (world.apps_->launched().empty() || world.manager().upgradeInfo()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(world.apps_->launched().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the check's thread returns
}

// The SHA-1 text every UpdateWorld entry carries as its mac_checksum.
std::string sha1Of(const std::string& data) { return Encryption::calculateSHA1ofData(data); }

}  // namespace
}  // namespace nuv
