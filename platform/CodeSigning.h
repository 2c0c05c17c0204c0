#pragma once

// Code signatures of application bundles.
//
// A signed bundle holds, beside its own files:
//   Contents/_CodeSignature/CodeResources  an XML property list {"format": 1,
//       "identifier": the signing identifier, "files": relative path -> the
//       SHA-256 of that file} over every regular file of the bundle but the two
//       files of the signature itself;
//   Contents/_CodeSignature/CodeSignature  a DER CMS SignedData, detached,
//       over the exact bytes of CodeResources (SHA-256), with one signer and
//       the signer's certificate and intermediates.
//
// A code is valid when its one signer's signature verifies, its chain ends at
// the configured anchor at the current time, the signing certificate is for
// code signing, every sealed file is there with its digest and no other file
// exists, and the bundle holds no link or special file.
//
// Requirements are texts joined by "and" of these clauses (values quoted or bare):
//   anchor apple generic                   the chain ends at the configured anchor
//   certificate leaf|root|N[field.OID]     that certificate carries that extension
//   certificate leaf|root|N[subject.ATTR] = value
//                                          that subject attribute equals value
//   identifier "id"                        the sealed signing identifier is id
// Anything else does not compile; no clause is ever skipped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// The platform's status domain and its code-signing results.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
enum CodeSigningStatus : std::int64_t {
    errSecCSInvalidFlags = -67070,
    errSecCSStaticCodeNotFound = -67068,
    errSecCSUnsigned = -67062,
    errSecCSSignatureFailed = -67061,
    errSecCSBadResource = -67054,
    errSecCSReqInvalid = -67052,
    errSecCSReqFailed = -67050,
};

// The one place a code-signing result becomes an error value.
Error codeSigningError(CodeSigningStatus status, std::string reason);

// Code on disk: a bundle folder (a bundle's main executable stands for its
// bundle) or another file, which has no signature.
struct StaticCode {
    std::filesystem::path path;  // the bundle folder, or the file
    bool isBundle = false;
};

struct CodeRequirementClause {
    enum class Kind { Anchor, CertificateExtension, CertificateSubject, Identifier };
    Kind kind = Kind::Anchor;
    // The certificate: 0 the leaf, N the Nth above it, -1 the root.
    int certificate = 0;
    std::string key;    // the extension's OID, or the subject attribute's name
    std::string value;  // the subject attribute's value, or the identifier
};

struct CodeRequirement {
    std::string text;
    std::vector<CodeRequirementClause> clauses;
};

// Compiles a requirement text; errSecCSReqInvalid with the reason otherwise.
std::optional<CodeRequirement> compileCodeRequirement(std::string_view text, Error* error);

// The requirement a code is signed to meet: its identifier, the anchor, and
// the signing certificate's organisational unit when it has one.
std::string designatedRequirementText(const std::string& identifier,
                                      const std::string& organizationalUnit);

class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    // The code at `path`. errSecCSStaticCodeNotFound for a missing path or a
    // symbolic link, errSecCSInvalidFlags for flags other than 0.
    virtual std::optional<StaticCode> createStaticCode(const std::filesystem::path& path,
                                                       std::uint32_t flags, Error* error) = 0;

    virtual std::optional<CodeRequirement> createRequirement(std::string_view text,
                                                             std::uint32_t flags, Error* error) = 0;

    // The requirement the code was signed for (see designatedRequirementText).
    virtual std::optional<CodeRequirement> copyDesignatedRequirement(const StaticCode& code,
                                                                     std::uint32_t flags,
                                                                     Error* error) = 0;

    // Whether the code's signature is valid and, when given, meets the
    // requirement. The error names the reason; errSecCSBadResource names the
    // first file added, altered or missing.
    virtual bool checkValidity(const StaticCode& code, std::uint32_t flags,
                               const CodeRequirement* requirement, Error* error) = 0;

    // The certificates of the code's signature as stored (DER), the signing
    // certificate first; not validated. errSecCSUnsigned when there are none.
    virtual std::optional<std::vector<std::string>> certificates(const StaticCode& code,
                                                                 Error* error) = 0;
};

// The verifier of the running program: the port in the Platform registry, or
// else the OpenSSL adapter with the deployment's anchor from the program's own
// resources.
CodeSigning& codeSigning();

}  // namespace nuv
