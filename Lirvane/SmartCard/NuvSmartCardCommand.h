/*
 * Declares the command family and the runner for one request. Each Command holds fixed values; its
 * execute turns a core into JSON answer text, and its typeName labels metrics. NuvSmartCardCommand
 * holds one shared command, its origin, a metrics wrapper and a core that it owns.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Lirvane/SmartCard/NuvSmartCardCore.h"
#include "Lirvane/SmartCard/SmartCardMetrics.h"

namespace nuv {

// The exact 526-byte answer to "supportedAlgorithms".
extern const std::string_view kSupportedAlgorithmsAnswer;

class Command {
public:
    virtual ~Command() = default;
    // This name is the label recorded in the command metric.
    virtual const char* typeName() const = 0;
    virtual std::string execute(NuvSmartCardCore& nuvSmartCardCore) const = 0;
};

struct SupportedAlgorithmsCommand final : Command {
    const char* typeName() const override { return "SupportedAlgorithmsCommand"; }
    std::string execute(NuvSmartCardCore& core) const override;
};
struct ListIdentitiesCommand final : Command {
    const char* typeName() const override { return "ListIdentitiesCommand"; }
    std::string execute(NuvSmartCardCore& core) const override;
};
// Carries the request's members verbatim. The digest and the hash name are only checked when the
// key signs.
struct SignHashCommand final : Command {
    std::string identityID, hashAlgorithm, hash;
    SignHashCommand(std::string identityID_, std::string hashAlgorithm_, std::string hash_)
        : identityID(std::move(identityID_)), hashAlgorithm(std::move(hashAlgorithm_)), hash(std::move(hash_)) {}
    const char* typeName() const override { return "SignHashCommand"; }
    std::string execute(NuvSmartCardCore& core) const override;
};
struct UnknownCommand final : Command {
    const char* typeName() const override { return "UnknownCommand"; }
    std::string execute(NuvSmartCardCore& core) const override;
};

// One request being run.
class NuvSmartCardCommand {
public:
    // Decodes a request's UTF-8 JSON text; throws nlohmann::json::exception
    // with the reader's description when it does not decode.
    static NuvSmartCardCommand decode(std::string_view json);

    // `origin` is the requesting site that the server set, passed to the
    // platform services of the core (any prompt names it).
    NuvSmartCardCommand(std::shared_ptr<const Command> command,
                        std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper,
                        std::optional<std::string> origin = std::nullopt);

    // Not const because it creates the core on first use when the object came from decode.
    std::string execute();

    const std::shared_ptr<const Command>& command() const { return command_; }
    const std::optional<std::string>& origin() const { return origin_; }

private:
    // A private tag type, so only decode can build a runner whose core is created later.
    struct Decoded {};
    NuvSmartCardCommand(Decoded, std::shared_ptr<const Command> command, std::optional<std::string> origin);
    static std::optional<std::string> getErrorMessage(const std::string& answer);
    static std::unique_ptr<NuvSmartCardCore> createNuvSmartCardCore(
        const std::shared_ptr<SmartCardMetricsWrapperProtocol>& metricsWrapper, const std::optional<std::string>& origin);

    std::shared_ptr<const Command> command_;
    // Owned exclusively, which makes the runner move-only. It stays empty until execute when the
    // runner came from decode.
    std::unique_ptr<NuvSmartCardCore> nuvSmartCardCore_;
    std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper_;
    std::optional<std::string> origin_;
};

}  // namespace nuv
