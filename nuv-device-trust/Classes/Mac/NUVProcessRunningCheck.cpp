/*
 * Passes when any listed process runs, optionally signed with a certificate carrying a wanted
 * organisational unit. The process list is read once per document and cached with its error under
 * "process.list". Each entry is matched by a case-insensitive name suffix through
 * processesWithName. When a unit is asked for, signingCertSubjectOUForProcess validates each
 * candidate's code, checks that the file is still the one the process runs, and caches the first
 * certificate's first OU per pid. The first entry that matches passes the check and clears any
 * certificate error set by earlier entries.
 */
#include "nuv-device-trust/Classes/Mac/NUVProcessRunningCheck.h"

#include <openssl/x509.h>

#include <sys/stat.h>

#include <glib.h>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

namespace nuv {

namespace {

// Keeps the listing's failure with it so the cached result can report it to every entry.
struct ProcessListRead {
    std::optional<std::vector<ListedProcess>> processes;
    Error error;
};

// g_utf8_strdown lowers by Unicode rules with an explicit length; a null result becomes the empty
// string.
std::string lowered(const std::string& text) {
    gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result = down ? down : "";
    g_free(down);
    return result;
}

// The first organisational unit of a DER certificate's subject.
std::optional<std::string> firstOrganizationalUnit(const std::string& der) {
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    // Bytes that do not parse as one DER certificate give none.
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    if (!certificate) return std::nullopt;
    std::optional<std::string> unit;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // A start of -1 asks for the first OU entry of the subject; any later ones are ignored.
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates the buffer and returns a negative length on failure, in
        // which case no unit is set.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length >= 0) unit = std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
    }
    X509_free(certificate);
    return unit;
}

}  // namespace

NUVProcessRunningCheck::NUVProcessRunningCheck(std::shared_ptr<ProcessList> processes,
                                               std::shared_ptr<CodeSigning> codeSigning)
    : processes_(std::move(processes)), codeSigning_(std::move(codeSigning)) {}

std::vector<const ListedProcess*> NUVProcessRunningCheck::processesWithName(const std::vector<ListedProcess>& processes,
                                                                           const std::string& name) {
    const std::string wanted = lowered(name);
    std::vector<const ListedProcess*> found;
    for (const ListedProcess& process : processes)
        if (lowered(process.name).ends_with(wanted)) found.push_back(&process);
    return found;
}

std::optional<std::string> NUVProcessRunningCheck::signingCertSubjectOUForProcess(const ListedProcess& process) {
    using Unit = std::optional<std::string>;
    // The key includes the pid, so several entries naming the same process validate its code once
    // per document.
    return documentSources().once<Unit>("process.unit." + std::to_string(process.pid), [&]() -> Unit {
        // Another user's process, or one whose file went: nothing to validate.
        if (!process.executable) return std::nullopt;
        Error error;
        auto code = codeSigning_->createStaticCode(*process.executable, 0, &error);
        // Code that cannot be opened, or that is not a bundle, yields no unit.
        if (!code || !code->isBundle) return std::nullopt;
        if (!codeSigning_->checkValidity(*code, 0, nullptr, &error)) {
            NUVDT_LOG(0, "No valid signature for process {}: {}", process.pid, error.description());
            return std::nullopt;
        }
        // The file validated must still be the one the process runs: a copy
        // of a signed bundle put in its place since the listing is another file.
        struct stat now {};
        if (::stat(process.executable->c_str(), &now) != 0 ||
            static_cast<std::uint64_t>(now.st_dev) != process.executableDevice ||
            static_cast<std::uint64_t>(now.st_ino) != process.executableInode)
            return std::nullopt;
        auto certificates = codeSigning_->certificates(*code, &error);
        // Only the first certificate the port returns is read.
        if (!certificates || certificates->empty()) return std::nullopt;
        return firstOrganizationalUnit(certificates->front());
    });
}

bool NUVProcessRunningCheck::runCheckWithParameters(const nlohmann::json& parameters, Error* error) {
    const ProcessListRead& list = documentSources().once<ProcessListRead>("process.list", [&] {
        ProcessListRead read;
        read.processes = processes_->processes(&read.error);
        return read;
    });
    // A failed listing fails every entry with the listing's message.
    if (!list.processes) {
        SetVodavivAvezeDaror(error, kNUVErrorTaskLaunch, "Error launching task /proc: " + list.error.message);
        return false;
    }
    NUVDT_LOG(1, "Amount of processes running: {}", list.processes->size());

    const auto entries = parameters.find("processes");
    if (entries == parameters.end() || !entries->is_array()) {
        NUVDT_LOG(3, "Parameter \"processes\" of check type \"anyProcessRunning\" is not an array");
        return false;
    }
    // An empty array fails without setting an error.
    if (entries->empty()) return false;

    bool errorPending = false;
    for (const nlohmann::json& entry : *entries) {
        if (!entry.is_object()) {
            NUVDT_LOG(3, "A process entry that is not an object is skipped");
            continue;
        }
        const auto name = entry.find("name");
        // A missing or empty name would match every process.
        if (name == entry.end() || (name->is_string() && name->get_ref<const std::string&>().empty())) {
            SetVodavivAvezeDaror(error, kNUVErrorMissingParameter, "Process name missing from process running check.");
            return false;
        }
        // A non-text name ends the whole check, unlike a non-object entry, which is only skipped.
        if (!name->is_string()) {
            NUVDT_LOG(3, "Process name of check type \"anyProcessRunning\" is not text");
            return false;
        }
        const std::string& processName = name->get_ref<const std::string&>();
        NUVDT_LOG(1, "Name of process being checked: {}", processName);
        const auto found = processesWithName(*list.processes, processName);

        const auto unit = entry.find("signingCertificateSubjectOU");
        bool matched = false;
        if (unit == entry.end()) {
            // Without a unit, any process with a matching name passes.
            matched = !found.empty();
        } else if (!unit->is_string()) {
            NUVDT_LOG(3, "signingCertificateSubjectOU of check type \"anyProcessRunning\" is not text");
            return false;
        } else {
            const std::string& wanted = unit->get_ref<const std::string&>();
            // Candidates are tried in listing order until one has the wanted unit.
            for (const ListedProcess* process : found) {
                const auto read = signingCertSubjectOUForProcess(*process);
                if (read && *read == wanted) {
                    matched = true;
                    break;
                }
                // Only the first mismatch in the whole check is recorded. Later mismatches keep
                // that message; when `error` is null, errorPending stays false and nothing is
                // recorded.
                if (!errorPending) {
                    SetVodavivAvezeDaror(error, kNUVErrorIncorrectSigningCertificate,
                                         "Process \"" + processName +
                                             "\" was found on the system, but it had an incorrect code signing "
                                             "certificate (" + (read ? *read : std::string("(null)")) + ").");
                    errorPending = error != nullptr;
                }
            }
        }
        // A match clears any incorrect-certificate error left by earlier entries or candidates.
        if (matched) {
            clearPostureCheckError(error);
            return true;
        }
    }
    // With no match, the first mismatch's error, if any, is left for the caller.
    return false;
}

}  // namespace nuv
