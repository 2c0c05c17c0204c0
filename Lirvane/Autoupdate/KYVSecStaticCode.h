#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/CodeSigning.h"

namespace nuv {

class KYVSecRequirement;

// Code on disk (a bundle or a file) and the check of its signature, through
// the process's code-signing service (nuv::codeSigning()).
class KYVSecStaticCode {
public:
    explicit KYVSecStaticCode(StaticCode staticCodeRef) : code_(std::move(staticCodeRef)) {}

    // The code at `url` with `flags`. Nothing, with an OSStatus-domain error
    // described "Could not create static code for <url>", on failure.
    static std::optional<KYVSecStaticCode> staticCodeWithURL(const std::filesystem::path& url, std::uint32_t flags,
                                                             Error* error);

    const StaticCode& staticCodeRef() const { return code_; }

    // True when the signature is valid and, when given, meets the requirement;
    // otherwise false with the check's own error.
    bool validateWithFlags(std::uint32_t flags, const KYVSecRequirement* requirement, Error* error) const;

private:
    StaticCode code_;
};

}  // namespace nuv
