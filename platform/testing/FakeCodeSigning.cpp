/*
 * A fake code signer whose stateful calls take the one mutex, record what tests inspect, and
 * answer with the set failure if there is one, else with a success built from the given path or
 * text.
 */
#include "platform/testing/FakeCodeSigning.h"

namespace nuv::testing {

std::optional<StaticCode> FakeCodeSigning::createStaticCode(const std::filesystem::path& path,
                                                            std::uint32_t, Error* error) {
    std::lock_guard l(m_);
    // The path is recorded before the failure check, so failed requests are kept too.
    paths_.push_back(path.string());
    if (staticCodeError_) {
        Error::report(error, *staticCodeError_);
        return std::nullopt;
    }
    return StaticCode{path, true};
}

std::optional<CodeRequirement> FakeCodeSigning::createRequirement(std::string_view text, std::uint32_t,
                                                                  Error* error) {
    std::lock_guard l(m_);
    if (requirementError_) {
        Error::report(error, *requirementError_);
        return std::nullopt;
    }
    // Without a set failure the text compiles for real, so a malformed text still fails through
    // `error`.
    return compileCodeRequirement(text, error);
}

std::optional<CodeRequirement> FakeCodeSigning::copyDesignatedRequirement(const StaticCode&, std::uint32_t,
                                                                          Error* error) {
    // Always the same requirement whatever the code, and the request is not recorded.
    return compileCodeRequirement(designatedRequirementText("com.nuv.fake", ""), error);
}

bool FakeCodeSigning::checkValidity(const StaticCode&, std::uint32_t, const CodeRequirement* requirement,
                                    Error* error) {
    std::lock_guard l(m_);
    // A check without a requirement is recorded as an empty text.
    validated_.push_back(requirement ? requirement->text : std::string());
    if (validityError_) return Error::report(error, *validityError_);
    return true;
}

std::optional<std::vector<std::string>> FakeCodeSigning::certificates(const StaticCode&, Error*) {
    std::lock_guard l(m_);
    // A copy of what setCertificates gave, empty if it was never called; this call never fails.
    return certificates_;
}

}  // namespace nuv::testing
