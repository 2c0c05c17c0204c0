#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"

namespace nuv {

// Code signatures on OpenSSL (see platform/CodeSigning.h for the layout).
// Chains are built against a store holding the configured anchor alone: no
// system store, no partial chains, the current time. Files are read as
// streams, links are never followed.
class OpenSslCodeSigning final : public CodeSigning {
public:
    // `anchorFile`: a PEM certificate. Empty or unreadable: every validation
    // fails, saying so.
    explicit OpenSslCodeSigning(const std::filesystem::path& anchorFile);
    ~OpenSslCodeSigning() override;

    std::optional<StaticCode> createStaticCode(const std::filesystem::path& path, std::uint32_t flags,
                                               Error* error) override;
    std::optional<CodeRequirement> createRequirement(std::string_view text, std::uint32_t flags,
                                                     Error* error) override;
    std::optional<CodeRequirement> copyDesignatedRequirement(const StaticCode& code, std::uint32_t flags,
                                                             Error* error) override;
    bool checkValidity(const StaticCode& code, std::uint32_t flags, const CodeRequirement* requirement,
                       Error* error) override;
    std::optional<std::vector<std::string>> certificates(const StaticCode& code, Error* error) override;

    // What signing needs: the signer's private key and certificate, and any
    // intermediates, as PEM files (intermediates may also follow the signer's
    // certificate in its own file).
    struct SigningIdentity {
        std::filesystem::path key;
        std::filesystem::path certificate;
        std::filesystem::path chain;  // optional
    };

    // Seals every regular file of the bundle and signs the seal, replacing an
    // earlier signature. `identifier` empty: the bundle's CFBundleIdentifier.
    // A bundle holding a link or special file is refused.
    static bool signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity,
                           std::string identifier, Error* error);

    // The SHA-256 digests of files, hashed in parallel; what the verifier
    // takes (exposed for the benchmark).
    static std::vector<std::optional<std::string>> digestFiles(const std::vector<std::filesystem::path>& files);

private:
    struct Anchor;
    std::unique_ptr<Anchor> anchor_;
};

}  // namespace nuv
