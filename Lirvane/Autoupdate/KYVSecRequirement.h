#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/CodeSigning.h"

namespace nuv {

class KYVSecStaticCode;

// A code requirement, compiled by the process's code-signing service.
class KYVSecRequirement {
public:
    explicit KYVSecRequirement(CodeRequirement requirementRef) : requirement_(std::move(requirementRef)) {}

    // Compiles `text` with default flags. Nothing, with an OSStatus-domain error
    // described "Could not create requirement for <text>", when it does not compile.
    static std::optional<KYVSecRequirement> requirementWithString(const std::string& text, Error* error);

    // The designated requirement of `code`, or nothing (described "Could not
    // create requirement for <code's path>").
    static std::optional<KYVSecRequirement> requirementWithStaticCode(const KYVSecStaticCode& code, Error* error);

    const CodeRequirement& requirementRef() const { return requirement_; }

private:
    CodeRequirement requirement_;
};

}  // namespace nuv
