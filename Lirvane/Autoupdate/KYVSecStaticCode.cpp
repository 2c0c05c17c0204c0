/*
 * Wraps the process's code-signing service. Each factory calls the service, and on failure it
 * turns the service's status code into an OSStatus-domain error with a readable description and
 * returns nothing. Validation passes the optional requirement's reference straight through, so the
 * service's own error reaches the caller.
 */
#include "Lirvane/Autoupdate/KYVSecStaticCode.h"

#include "Lirvane/Autoupdate/KYVSecRequirement.h"
#include "Lirvane/Autoupdate/NSError+KYVUtils.h"

namespace nuv {

std::optional<KYVSecStaticCode> KYVSecStaticCode::staticCodeWithURL(const std::filesystem::path& url,
                                                                    std::uint32_t flags, Error* error) {
    // The service reports into this local error; only its code is carried into the caller's error,
    // under a new description.
    Error status;
    auto code = codeSigning().createStaticCode(url, flags, &status);
    if (!code) {
        KYVUtils::createError(error, kOSStatusErrorDomain, status.code,
                              {{kLocalizedDescriptionKey, "Could not create static code for " + url.string()}});
        return std::nullopt;
    }
    return KYVSecStaticCode(std::move(*code));
}

bool KYVSecStaticCode::validateWithFlags(std::uint32_t flags, const KYVSecRequirement* requirement,
                                         Error* error) const {
    // A null requirement means the signature is checked on its own.
    return codeSigning().checkValidity(code_, flags, requirement ? &requirement->requirementRef() : nullptr, error);
}

std::optional<KYVSecRequirement> KYVSecRequirement::requirementWithString(const std::string& text, Error* error) {
    Error status;
    // Flags 0 compiles with the default flags.
    auto requirement = codeSigning().createRequirement(text, 0, &status);
    if (!requirement) {
        KYVUtils::createError(error, kOSStatusErrorDomain, status.code,
                              {{kLocalizedDescriptionKey, "Could not create requirement for " + text}});
        return std::nullopt;
    }
    return KYVSecRequirement(std::move(*requirement));
}

std::optional<KYVSecRequirement> KYVSecRequirement::requirementWithStaticCode(const KYVSecStaticCode& code,
                                                                              Error* error) {
    Error status;
    // The designated requirement comes from the code itself; on failure the description names the
    // code's path, since there is no requirement text.
    auto requirement = codeSigning().copyDesignatedRequirement(code.staticCodeRef(), 0, &status);
    if (!requirement) {
        KYVUtils::createError(error, kOSStatusErrorDomain, status.code,
                              {{kLocalizedDescriptionKey,
                                "Could not create requirement for " + code.staticCodeRef().path.string()}});
        return std::nullopt;
    }
    return KYVSecRequirement(std::move(*requirement));
}

}  // namespace nuv
