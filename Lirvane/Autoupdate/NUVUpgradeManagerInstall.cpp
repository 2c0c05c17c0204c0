// The download, unpack, signature check and launch of one update attempt.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Lirvane/Autoupdate/KYVSecRequirement.h"
#include "Lirvane/Autoupdate/KYVSecStaticCode.h"
#include "Lirvane/Autoupdate/NUVUpgradeManager.h"
#include "Lirvane/Autoupdate/NVVersionNumber.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/ChildProcesses.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/RunningApplications.h"
#include "platform/Url.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stored in the version folder's counter file, this caps downloads per version:
// checkDownloadAttempts refuses once the stored count reaches five, so only attempts handed back
// by giveBackAttempt can be tried again.
constexpr int kMaxDownloadAttempts = 5;
// The counter lives beside the archive and installer in "<install path>/<version>/", which is why
// downloadNewInstaller rejects an archive named the same as this file.
constexpr const char* kInstallCountFile = "installCount";
// Leftovers of an interrupted attempt carry these prefixes.
constexpr const char* kDownloadFolderPrefix = ".download-";
// removeLeftovers deletes folders with either prefix at the start of each download, so a crash
// between mkdtemp and cleanup costs disk space only until the next attempt.
constexpr const char* kUnpackFolderPrefix = ".unpack-";
// unzip is waited for; this only keeps a wedged one from holding the check forever.
constexpr auto kUnzipTimeLimit = std::chrono::hours(24);

// A text's leading integer as the platform reads it, saturated to 32 bits.
int leadingInt(const std::string& text) {
    // Skips leading space and \t through \r, takes an optional sign, then digits, and stops at the
    // first other character; no digits gives 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 31);
    // Positive values are clamped to INT_MAX while negatives may reach -2^31, so "-99999999999"
    // gives INT_MIN and "2147483648" gives INT_MAX.
    value = negative ? -value : std::min<long long>(value, INT_MAX);
    return static_cast<int>(std::max<long long>(value, INT_MIN));
}

// Reads one read() of at most 256 bytes, so a longer file is silently truncated; O_NOFOLLOW makes
// a symlink fail to open, and O_NONBLOCK keeps a FIFO from blocking the open.
bool readSmallText(const fs::path& path, std::string& out, Error* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::report(error, errnoError("open " + path.string(), errno));
    struct stat st {};
    char buffer[256];
    ssize_t got = -1;
    // Only a regular file is read; for anything else, or a failed fstat, got stays -1.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::read(fd, buffer, sizeof buffer);
    // errno is saved before close(), which may overwrite it.
    const int saved = errno;
    ::close(fd);
    // When fstat failed, st is still zeroed, so S_ISREG is false and the reported error is EINVAL
    // rather than the fstat errno.
    if (got < 0) return Error::report(error, errnoError("read " + path.string(), S_ISREG(st.st_mode) ? saved : EINVAL));
    out.assign(buffer, static_cast<std::size_t>(got));
    return true;
}

// Every counter write goes through here with mode 0644, both in checkDownloadAttempts and in
// giveBackAttempt.
bool writeTextAtomically(const fs::path& path, const std::string& text, Error* error) {
    return replaceFileAtomically(path, text, 0644, error);
}

// Removes what an interrupted attempt left in the version folder: download
// and unpack folders (links are removed, never followed).
void removeLeftovers(const fs::path& folder) {
    // Uses the error_code overloads so an unreadable folder ends the scan instead of throwing; the
    // loop stops at the first iteration error.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // rfind(prefix, 0) == 0 is a starts-with test; the counter, archive and installer never
        // match.
        if (name.rfind(kDownloadFolderPrefix, 0) == 0 || name.rfind(kUnpackFolderPrefix, 0) == 0) {
            std::error_code ignored;
            // Removal failures are ignored; anything left is tried again on the next download.
            fs::remove_all(it->path(), ignored);
        }
    }
}

// A fresh private folder in `folder` whose name starts with `prefix`.
std::optional<fs::path> makeFolder(const fs::path& folder, const char* prefix, Error* error) {
    // mkdtemp replaces the six trailing X's in place, so the returned path is the edited pattern;
    // pattern.data() is writable since C++17.
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        Error::report(error, errnoError("mkdtemp " + pattern, errno));
        return std::nullopt;
    }
    return fs::path(pattern);
}

// The team is spliced unquoted into the requirement text, so only exactly ten characters from A-Z
// and 0-9 are accepted; lower case, spaces or quotes all fail.
bool isValidTeamIdentifier(const std::string& team) {
    if (team.size() != 10) return false;
    for (const char c : team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

// Reserves one attempt: missing counter means attempt 1, a stored "3" means attempt 4 is written
// back, and a stored "5" returns false without writing.
bool NUVUpgradeManager::checkDownloadAttempts(const fs::path& folder, int* attempt) {
    NV_LOG_DEBUG("[NVUpgradeManager checkDownloadAttempts] - called with installPath: {}", folder.string());
    const fs::path counter = folder / kInstallCountFile;
    int next = 1;
    std::error_code ec;
    // symlink_status counts a link as existing without following it; readSmallText then refuses
    // the link, so the count falls back to 0.
    if (fs::exists(fs::symlink_status(counter, ec))) {
        std::string text;
        Error error;
        int count = 0;
        // An unreadable or empty counter reads as 0, so the attempt still goes ahead and the file
        // is rewritten.
        if (readSmallText(counter, text, &error)) {
            count = leadingInt(text);
        } else {
            NV_LOG_WARNING("[NVUpgradeManager checkDownloadAttempts] - error reading existing install attempt count "
                           "file: {}", error.description());
        }
        // A negative count (never written by us) counts from zero, so it
        // cannot buy more than five downloads.
        count = std::max(count, 0);
        if (count >= kMaxDownloadAttempts) {
            NV_LOG_DEBUG("[NVUpgradeManager checkDownloadAttempts] - install attempts is greater than max allowed "
                         "install attempts ({})", kMaxDownloadAttempts);
            return false;
        }
        next = count + 1;
    }
    NV_LOG_DEBUG("[NVUpgradeManager checkDownloadAttempts] - this is install attempt # {}", next);
    Error error;
    // A failed write only warns and the attempt still proceeds, so an unwritable folder does not
    // enforce the limit.
    if (!writeTextAtomically(counter, std::to_string(next), &error)) {
        NV_LOG_WARNING("[NVUpgradeManager checkDownloadAttempts] - error writing install attempt count file: {}",
                       error.description());
    }
    if (attempt) *attempt = next;
    return true;
}

// Writes attempt - 1, e.g. attempt 4 stores "3", undoing checkDownloadAttempts' increment.
void NUVUpgradeManager::giveBackAttempt(const fs::path& folder, int attempt) {
    Error error;
    if (!writeTextAtomically(folder / kInstallCountFile, std::to_string(attempt - 1), &error)) {
        NV_LOG_WARNING("[NVUpgradeManager checkDownloadAttempts] - error writing install attempt count file: {}",
                       error.description());
    }
}

void NUVUpgradeManager::downloadNewInstaller(Check& check, const std::string& url, const std::string& sha1) {
    NV_LOG_DEBUG("[NVUpgradeManager downloadNewInstaller] - download called with URL: {}, checksum: {}", url, sha1);
    // Each manifest version gets its own folder, so counters and archives of different versions
    // never mix.
    const fs::path folder = mLocalInstallPath / check.info->versionString();
    std::error_code ignored;
    // Errors are ignored here; a missing folder surfaces as a counter-write warning or a mkdtemp
    // failure below.
    fs::create_directories(folder, ignored);

    int attempt = 0;
    // The attempt is reserved before leftovers are removed, so a version that has used its five
    // downloads keeps its folder untouched.
    if (!checkDownloadAttempts(folder, &attempt)) {
        const std::string message = "[NVUpgradeManager downloadNewInstaller] - cancelling install, as max allowed "
                                    "download attempts have been reached";
        sendMetricWhenDownloadArtifactFails(check, message);
        NV_LOG_WARNING("{}", message);
        clearUpgradeInfo();
        return;
    }
    removeLeftovers(folder);

    // Losing the internet connection ends the attempt without a metric; every other failure
    // records one and clears through clearUpgradeInfoOnError with the error.
    auto fail = [&](const Error& error) {
        const std::string message =
            "[NVUpgradeManager downloadNewInstaller] - Installer download failed, " + error.description();
        NV_LOG_ERROR("{}", message);
        if (error.domain == kURLErrorDomain && error.code == URLErrorNotConnectedToInternet) {
            clearUpgradeInfo();
        } else {
            sendMetricWhenDownloadArtifactFails(check, message);
            clearUpgradeInfoOnError(error);
        }
    };

    // The archive's name: the URL's last path component, one safe file name
    // that is neither the counter nor the installer.
    const auto name = downloadFileName(url);
    if (!name || *name == kInstallCountFile || *name == check.info->executableFileName()) {
        fail(Error(kURLErrorDomain, URLErrorBadURL, "the download URL does not name an archive file: " + url));
        return;
    }
    const fs::path target = folder / *name;
    // The target path is stored first, then a copy is published, so upgradeInfo() readers see
    // where the archive will be while check.info stays owned by this check.
    check.info->setLocalInstallPath(target.string());
    setUpgradeInfo(std::make_shared<NUVUpgradeInfo>(*check.info));

    HttpRequest request;
    request.url = url;
    request.headers.set("User-Agent", mUserAgent);
    request.timeout = 60s;
    Error error;
    // Downloading into a fresh hidden folder keeps a partial file from ever sitting at the target
    // name.
    const auto download = makeFolder(folder, kDownloadFolderPrefix, &error);
    if (!download) {
        fail(error);
        return;
    }
    HttpResponse response;
    const bool downloaded =
        collaborators_.transport->synchronousDownloadRequest(request, *download / *name, &response, &error);
    bool placed = false;
    if (downloaded) {
        // The archive replaces an earlier one only once it is complete; an
        // answer that left no file leaves none, so no earlier archive is checked.
        fs::remove(target, ignored);
        // errno is only read when rename fails; ENOENT means the transport reported success but
        // wrote no file.
        placed = ::rename((*download / *name).c_str(), target.c_str()) == 0 || errno == ENOENT;
        if (!placed) error = errnoError("Moving the download to " + target.string(), errno);
    }
    // The download folder goes whether the download succeeded or not.
    fs::remove_all(*download, ignored);
    if (!downloaded || !placed) {
        // A download that got no answer at all downloaded nothing: it gives
        // its attempt back.
        const bool refusedBeforeSending = error.domain == kURLErrorDomain &&
                                          error.code == kURLErrorAppTransportSecurityRequiresSecureConnection;
        // Only a request with no HTTP status and no transport-security refusal gets its attempt
        // back, so a failed move or a refused plain-HTTP URL keeps consuming attempts.
        if (downloaded == false && response.status == 0 && !refusedBeforeSending) giveBackAttempt(folder, attempt);
        fail(error);
        return;
    }
    downloadDidFinish(check, folder);
}

// Compares the strings exactly, so the manifest checksum must be written in the same form
// calculateSHA1ofFile returns.
bool NUVUpgradeManager::verifyFile(const fs::path& file, const std::string& sha1) {
    const std::string calculated = Encryption::calculateSHA1ofFile(file);
    NV_LOG_DEBUG("[NVUpgradeManager verifyFile] - checksum = {}", sha1);
    NV_LOG_DEBUG("[NVUpgradeManager verifyFile] - calculated hash = {}", calculated);
    return calculated == sha1;
}

// -o overwrites without prompting and -d sets the destination; success needs the child to start,
// not time out, and exit with status 0.
bool NUVUpgradeManager::unzipArchiveAtURL(const fs::path& zip, const fs::path& into) {
    NV_LOG_DEBUG("[NVUpgradeManager unzipArchiveAtURL] - unzipping file: {}", zip.string());
    ChildRequest unzip;
    unzip.program = collaborators_.unzipTool;
    unzip.arguments = {"-o", fs::absolute(zip).string(), "-d", into.string()};
    unzip.timeLimit = kUnzipTimeLimit;
    const ChildOutput child = Platform::get<ChildProcesses>().run(unzip);
    NV_LOG_DEBUG("[NVUpgradeManager unzipArchiveAtURL] - unzip completed with status {}", child.exitStatus);
    if (!child.started) NV_LOG_ERROR("[NVUpgradeManager unzipArchiveAtURL] - {}", child.error.description());
    return child.started && !child.timedOut && child.exitStatus == 0;
}

void NUVUpgradeManager::downloadDidFinish(Check& check, const fs::path& folder) {
    const fs::path zip = check.info->localInstallPath();
    NV_LOG_INFO("[NVUpgradeManager downloadDidFinish] - installer download finished");
    NV_LOG_DEBUG("[NVUpgradeManager downloadDidFinish] - local install app path is: {}", zip.string());

    // A wrong checksum leaves the archive in place; the next check's download removes and replaces
    // it.
    if (!verifyFile(zip, check.info->checkSum())) {
        const std::string message = "[NVUpgradeManager downloadDidFinish] - file downloaded failed checksum "
                                    "comparison, abandoning update";
        sendMetricWhenDownloadArtifactFails(check, message);
        NV_LOG_ERROR("{}", message);
        clearUpgradeInfoOnError(Error(kAUErrorDomain, -1));
        return;
    }

    // A fresh folder for this unpack, so nothing of an earlier one joins it.
    const std::string unzipFailed =
        "[NVUpgradeManager downloadDidFinish] - error unzipping install file, abandoning update";
    Error error;
    const auto unpack = makeFolder(folder, kUnpackFolderPrefix, &error);
    std::error_code ignored;
    // Unzip failure clears without an error, unlike the checksum and missing-name failures.
    if (!unpack || !unzipArchiveAtURL(zip, *unpack)) {
        if (unpack) fs::remove_all(*unpack, ignored);
        sendMetricWhenUnzipArtifactFails(check, unzipFailed);
        NV_LOG_ERROR("{}", unzipFailed);
        clearUpgradeInfo();
        return;
    }

    const std::string& name = check.info->executableFileName();
    if (name.empty()) {
        fs::remove_all(*unpack, ignored);
        const std::string message = "[NVUpgradeManager downloadDidFinish] - no executable name parsed from download "
                                    "info, abandoning update";
        sendMetricWhenUnzipArtifactFails(check, message);
        NV_LOG_ERROR("{}", message);
        clearUpgradeInfoOnError(Error(kAUErrorDomain, -1));
        return;
    }

    // The installer of this archive replaces any earlier copy; the rest goes.
    const fs::path installer = folder / name;
    // The earlier installer is removed first because rename cannot replace a non-empty directory
    // such as an app bundle.
    fs::remove_all(installer, ignored);
    // An archive lacking the named installer moves nothing; the signature check then fails on the
    // missing path and records the metric.
    if (fs::exists(fs::symlink_status(*unpack / name, ignored))) {
        if (::rename((*unpack / name).c_str(), installer.c_str()) != 0)
            NV_LOG_ERROR("[NVUpgradeManager downloadDidFinish] - {}",
                         errnoError("Moving the installer to " + installer.string(), errno).description());
    }
    fs::remove_all(*unpack, ignored);

    // verifyCodeSignatureAtURL already records the failure metric, so only a log line is added
    // here.
    if (!verifyCodeSignatureAtURL(check, installer)) {
        NV_LOG_ERROR("[NVUpgradeManager downloadDidFinish] - downloaded app failed code signature check, abandoning "
                     "update");
        clearUpgradeInfo();
        return;
    }
    launchInstallerAtURL(check, installer);
    // The attempt is cleared after a launch attempt whether or not the launch succeeded.
    clearUpgradeInfo();
}

// Three gates in order, each failure recording one metric: a static code object for the bundle,
// validation against a requirement built from the team and mInstallerIdentifier, then a strictly
// newer short version.
bool NUVUpgradeManager::verifyCodeSignatureAtURL(Check& check, const fs::path& bundle) {
    auto fail = [&](const std::string& message) {
        sendMetricWhenUpgradeFails(check, message);
        NV_LOG_ERROR("{}", message);
        return false;
    };
    Error error;
    const auto code = KYVSecStaticCode::staticCodeWithURL(bundle, 0, &error);
    if (!code)
        return fail("[NVUpgradeManager verifyCodeSignature:] - creating of sec static ref failed with error: " +
                    error.description());

    const std::string team = collaborators_.signingTeamIdentifier.value_or("");
    std::optional<KYVSecRequirement> requirement;
    if (!isValidTeamIdentifier(team)) {
        error = codeSigningError(errSecCSReqInvalid, "the signing team identifier \"" + team +
                                                         "\" is not ten upper-case letters or digits");
    } else {
        // Requires an Apple-anchored chain, the listed certificate fields, the team as the leaf's
        // subject OU and the bundle identifier equal to mInstallerIdentifier.
        requirement = KYVSecRequirement::requirementWithString(
            "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU]=" +
                team + " and identifier \"" + mInstallerIdentifier + "\"",
            &error);
    }
    if (!requirement)
        return fail("[NVUpgradeManager verifyCodeSignature:] - creating of sec requirement ref failed with error: " +
                    error.description());

    // Cleared so that a validation failure with no error set is told apart by an empty domain.
    error = {};
    if (!code->validateWithFlags(0, &*requirement, &error)) {
        if (!error.domain.empty())
            return fail("[NVUpgradeManager verifyCodeSignature:] - verification of secStaticCodeRef failed with "
                        "error: " + error.description());
        return fail("[NVUpgradeManager verifyCodeSignature:] - new installation code signature was not verified "
                    "successfully");
    }
    NV_LOG_INFO("[NVUpgradeManager verifyCodeSignature:] - code signature requirements verified");

    // A validly signed older installer must not take the suite back.
    const auto installerBundle = Bundle::atPath(code->staticCodeRef().path);
    // A bundle that cannot be opened gives an empty version string, which then goes to the
    // comparison below.
    const std::string installerVersion = installerBundle ? installerBundle->shortVersion() : std::string();
    const std::string running = collaborators_.shortVersion.value_or("");
    // Only a compare result of 1 passes; for equal versions, e.g. installer "4.2" against running
    // "4.2", the check fails as not newer.
    if (NVVersionNumber(installerVersion).compare(NVVersionNumber(running)) != 1) {
        return fail("[NVUpgradeManager verifyCodeSignature:] - installer version " + installerVersion +
                    " is not newer than running version " + running);
    }
    return true;
}

// Starts the installer with "-silent"; a failed launch records an upgrade-failure metric, a
// successful one the all-checks-succeeded metric.
void NUVUpgradeManager::launchInstallerAtURL(Check& check, const fs::path& bundle) {
    NV_LOG_DEBUG("[NVUpgradeManager downloadDidFinish] - launching install app...");
    Error error;
    if (!collaborators_.runningApplications->launchApplication(bundle, {"-silent"}, &error)) {
        const std::string message =
            "[NVUpgradeManager downloadDidFinish] - installer launch failed with error: " + error.description();
        sendMetricWhenUpgradeFails(check, message);
        NV_LOG_ERROR("{}", message);
        return;
    }
    sendMetricWhenAllChecksWereSucceed(check);
}

}  // namespace nuv
