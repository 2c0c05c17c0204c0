#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"

namespace nuv::testing {

// Code signatures that answer as told. Requirement texts compile for real
// unless a failure is set; every code is valid unless a failure is set.
class FakeCodeSigning final : public CodeSigning {
public:
    void failStaticCode(Error error) { std::lock_guard l(m_); staticCodeError_ = std::move(error); }
    void failRequirement(Error error) { std::lock_guard l(m_); requirementError_ = std::move(error); }
    void failValidity(Error error) { std::lock_guard l(m_); validityError_ = std::move(error); }
    void setCertificates(std::vector<std::string> der) { std::lock_guard l(m_); certificates_ = std::move(der); }

    // The paths asked for, and the requirement texts of each validity check.
    std::vector<std::string> staticCodePaths() const { std::lock_guard l(m_); return paths_; }
    std::vector<std::string> validatedRequirements() const { std::lock_guard l(m_); return validated_; }

    std::optional<StaticCode> createStaticCode(const std::filesystem::path& path, std::uint32_t flags,
                                               Error* error) override;
    std::optional<CodeRequirement> createRequirement(std::string_view text, std::uint32_t flags,
                                                     Error* error) override;
    std::optional<CodeRequirement> copyDesignatedRequirement(const StaticCode& code, std::uint32_t flags,
                                                             Error* error) override;
    bool checkValidity(const StaticCode& code, std::uint32_t flags, const CodeRequirement* requirement,
                       Error* error) override;
    std::optional<std::vector<std::string>> certificates(const StaticCode& code, Error* error) override;

private:
    mutable std::mutex m_;
    std::optional<Error> staticCodeError_, requirementError_, validityError_;
    std::vector<std::string> certificates_;
    std::vector<std::string> paths_, validated_;
};

}  // namespace nuv::testing
