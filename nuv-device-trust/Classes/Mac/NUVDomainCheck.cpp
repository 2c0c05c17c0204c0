/*
 * Finds the machine's directory domain and tests it against the entry's wildcard names.
 * computerDomainError first runs `realm list` when the realm tool is executable, then falls back
 * to etc/sssd/sssd.conf under root_, keeping a source's failure only until another source answers.
 * runCheckWithParameters caches the domain and its error together under the "domain" key of
 * documentSources(), then passes on the first usable wildcard that matches.
 */
#include "nuv-device-trust/Classes/Mac/NUVDomainCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nuv-device-trust/Classes/Mac/DomainSources.h"
#include "nuv-device-trust/Classes/Mac/DomainWildcard.h"
#include "nuv-device-trust/Classes/Mac/NSTaskTimeout.h"
#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

namespace nuv {

namespace {

// Keeps the lookup's error next to its domain, so the cached result can hand a failure on to every
// entry that reads it.
struct DomainRead {
    std::optional<std::string> domain;
    Error error;
};

// SSSD's configuration is small; more than this is not read.
constexpr std::size_t kConfigurationLimit = 1024 * 1024;

}  // namespace

NUVDomainCheck::NUVDomainCheck(std::shared_ptr<ChildProcesses> children, std::filesystem::path root,
                               std::filesystem::path realm)
    : children_(std::move(children)), root_(std::move(root)), realm_(std::move(realm)) {}

std::optional<std::string> NUVDomainCheck::computerDomainError(Error* error) {
    // realmd, when it is installed.
    if (::access(realm_.c_str(), X_OK) == 0) {
        NUVTask task(children_, realm_, {"list"});
        Error runError;
        // When realm runs but lists no domain, the code falls through to SSSD and records no
        // error.
        const auto output = task.runWithTimeout(kNUVToolTimeLimit, &runError);
        if (output) {
            NUVDT_LOG(1, "Output of realm: {}", *output);
            if (auto domain = domainFromRealmList(*output)) return domain;
        } else if (error) {
            *error = runError;
        }
    }
    // SSSD's own configuration, which realmd writes too.
    const std::filesystem::path file = root_ / "etc/sssd/sssd.conf";
    // O_NONBLOCK keeps the open from waiting on a FIFO put in the file's place; the S_ISREG test
    // below then refuses anything that is not a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // ENOENT or ENOTDIR means SSSD is not configured: the result is none, and any realm failure
    // already copied into `error` stays.
    if (fd < 0) {
        const int reason = errno;
        // Existing but unreadable (root-only, as packaged): the domain is unknown.
        if (reason != ENOENT && reason != ENOTDIR)
            SetVodavivAvezeDaror(error, kNUVErrorTaskLaunch,
                                 "Error launching task " + file.string() + ": " + std::strerror(reason));
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    // The limit is tested before each read, so with full 8192-byte reads the text stops at exactly
    // 1048576 bytes after 128 reads; shorter reads can leave it up to 8191 bytes over.
    while (readable && text.size() < kConfigurationLimit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readable = false;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The reason is captured before close(), which could change errno.
    const int reason = readable ? 0 : (errno ? errno : EINVAL);
    ::close(fd);
    if (!readable) {
        SetVodavivAvezeDaror(error, kNUVErrorTaskLaunch,
                             "Error launching task " + file.string() + ": " + std::strerror(reason));
        return std::nullopt;
    }
    if (auto domain = domainFromSssdConfiguration(text)) {
        // A source that answers clears an earlier one's failure.
        clearPostureCheckError(error);
        return domain;
    }
    // SSSD read but naming no domain gives none, and a realm failure recorded earlier still
    // stands.
    return std::nullopt;
}

bool NUVDomainCheck::runCheckWithParameters(const nlohmann::json& parameters, Error* error) {
    const DomainRead& read = documentSources().once<DomainRead>("domain", [&] {
        DomainRead domain;
        domain.domain = computerDomainError(&domain.error);
        return domain;
    });
    NUVDT_LOG(1, "Computer domain: {}", read.domain ? *read.domain : std::string("(null)"));
    if (!read.domain) {
        // The error is copied only when the lookup had one; "not joined" returns false and leaves
        // `error` untouched.
        if (hasPostureCheckError(&read.error) && error) {
            *error = read.error;
        }
        return false;
    }
    const auto names = parameters.find("names");
    // A missing or non-array "names" fails the entry without setting an error.
    if (names == parameters.end() || !names->is_array()) {
        NUVDT_LOG(3, "Parameter \"names\" of check type \"joinedToDomain\" is not an array");
        return false;
    }
    NUVDT_LOG(1, "Domain wildcard names: {}", names->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    for (const nlohmann::json& name : *names) {
        if (!name.is_string()) {
            NUVDT_LOG(3, "A domain name that is not text is skipped");
            continue;
        }
        const std::string& wildcard = name.get_ref<const std::string&>();
        // Wildcards that isUsableDomainWildcard rejects are skipped rather than failing the entry.
        if (!isUsableDomainWildcard(wildcard)) continue;
        NUVDT_LOG(1, "The regexString is: {}", domainWildcardPattern(wildcard));
        // The first matching wildcard passes; if none matches, the result is false with no error.
        if (domainWildcardMatches(wildcard, *read.domain)) return true;
    }
    return false;
}

}  // namespace nuv
