/*
 * Decides whether the local firewall filters incoming traffic. runCheckWithParameters caches
 * isMacFirewallEnabled's outcome under "localFirewall". That method tries runningState, which asks
 * the firewalld port and then runs `nft -j list ruleset`. It then falls back to configuredState,
 * which reads ufw.conf under locations_.root. The error is set only when all of these give no
 * answer. The two parsers are free functions that take plain text.
 */
#include "nuv-device-trust/Classes/Mac/NUVFirewallCheck.h"

#include <fstream>
#include <sstream>

#include "common/OutsideJson.h"
#include "nuv-device-trust/Classes/Mac/NSTaskTimeout.h"
#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

namespace nuv {
namespace {

// What one run of the check found, kept for the rest of the document.
struct FirewallOutcome {
    // Off by default, so an outcome whose every source failed reads as disabled.
    bool enabled = false;
    Error error;
};

// Rulesets nest expressions; this is deep enough for any real one.
constexpr std::size_t kRulesetDepth = 256;
// ufw.conf is a few lines.
constexpr std::size_t kConfigLimit = 64 * 1024;

// Strips spaces, tabs and CR, so a CRLF line such as "  ENABLED=yes\r" becomes "ENABLED=yes"; a
// blank line gives the empty string.
std::string trim(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(start, end - start + 1));
}

}  // namespace

// Returns 1 at the first chain in family ip, ip6 or inet on the input hook whose policy is drop.
// Chains of other families, such as bridge or arp, are skipped, and so are chains missing a field,
// because value() defaults that field to "".
std::optional<long> inputPolicyFromNftRuleset(const std::string& json) {
    const std::optional<nlohmann::json> ruleset = parseOutsideJson(json, kRulesetDepth);
    if (!ruleset || !ruleset->is_object()) return std::nullopt;
    const auto items = ruleset->find("nftables");
    if (items == ruleset->end() || !items->is_array()) return std::nullopt;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const auto chain = item.find("chain");
        if (chain == item.end() || !chain->is_object()) continue;
        const std::string family = chain->value("family", std::string());
        if (family != "ip" && family != "ip6" && family != "inet") continue;
        if (chain->value("hook", std::string()) != "input") continue;
        if (chain->value("policy", std::string()) == "drop") return 1;
    }
    // A valid ruleset without any such drop chain, including an empty "nftables" array, counts as
    // off rather than unknown.
    return 0;
}

std::optional<long> enabledFromUfwConf(const std::string& text) {
    std::optional<long> state;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string trimmed = trim(line);
        // rfind at position 0 is a prefix test; substr(8) skips the eight characters of
        // "ENABLED=".
        if (trimmed.rfind("ENABLED=", 0) != 0) continue;
        std::string value = trim(std::string_view(trimmed).substr(8));
        // A matching pair of quotes is removed, so ENABLED="yes" reads as yes. A mismatched pair,
        // as in 'yes", stays and resets the state.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value == "yes")
            state = 1;
        else if (value == "no")
            state = 0;
        else
            state.reset();  // the last assignment wins, as in the shell that reads it
    }
    // Without any ENABLED line the result is none, which leaves the decision to the caller's error
    // path.
    return state;
}

NUVFirewallCheck::NUVFirewallCheck(std::shared_ptr<FirewallService> firewalld, std::shared_ptr<ChildProcesses> children,
                                   NUVSystemLocations locations)
    : firewalld_(std::move(firewalld)), children_(std::move(children)), locations_(std::move(locations)) {}

bool NUVFirewallCheck::runCheckWithParameters(const nlohmann::json&, Error* error) {
    // The firewall is asked once per document, however many entries ask.
    const auto& outcome = documentSources().once<FirewallOutcome>("localFirewall", [this] {
        FirewallOutcome found;
        found.enabled = isMacFirewallEnabled(&found.error);
        return found;
    });
    // A cached error is copied on every call, so each entry in the document reports the same
    // failure.
    if (hasPostureCheckError(&outcome.error) && error) *error = outcome.error;
    return outcome.enabled;
}

bool NUVFirewallCheck::isMacFirewallEnabled(Error* error) {
    Error toolError;
    if (const std::optional<long> state = runningState(&toolError)) {
        NUVDT_LOG(1, "Firewall state is: {}", *state);
        // Any positive state counts as enabled; runningState only yields 0 or 1.
        return *state > 0;
    }
    NUVDT_LOG(1, "Firewall check falling back");
    // The setting stands alone: what the running state's tool reported is
    // dropped.
    if (const std::optional<long> state = configuredState()) {
        NUVDT_LOG(1, "Firewall state is: {}", *state);
        return *state > 0;
    }
    SetVodavivAvezeDaror(error, kNUVErrorFirewallState, "Error getting firewall state.");
    return false;
}

std::optional<long> NUVFirewallCheck::runningState(Error* error) {
    if (firewalld_) {
        // A null firewalld_ port, or one that gives no state, moves on to nft; only the exact text
        // "RUNNING" counts as on.
        if (const std::optional<std::string> state = firewalld_->state()) {
            NUVDT_LOG(1, "firewalld state: {}", *state);
            return *state == "RUNNING" ? 1 : 0;
        }
    }
    NUVTask nft(children_, locations_.nft, {"-j", "list", "ruleset"});
    const std::optional<std::string> output = nft.runWithTimeout(kNUVToolTimeLimit, error);
    // Empty nft output counts as no answer, not as an empty ruleset. Unparseable JSON also yields
    // none from the parser, so both fall back to ufw.conf.
    if (!output || output->empty()) return std::nullopt;
    return inputPolicyFromNftRuleset(*output);
}

std::optional<long> NUVFirewallCheck::configuredState() {
    std::ifstream in(locations_.under("/etc/ufw/ufw.conf"), std::ios::binary);
    if (!in) return std::nullopt;
    // At most 64 KiB is read and the rest of the file is ignored; a 300-byte file leaves gcount
    // 300, and resize trims the text to those bytes.
    std::string text(kConfigLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return enabledFromUfwConf(text);
}

}  // namespace nuv
