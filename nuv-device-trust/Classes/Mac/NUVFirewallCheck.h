#pragma once

#include <memory>
#include <optional>

#include "nuv-device-trust/Classes/Mac/NUVSystemLocations.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"
#include "platform/ChildProcesses.h"
#include "platform/FirewallService.h"

namespace nuv {

// "localFirewall": passes when the machine's firewall filters incoming
// traffic. The running state comes from firewalld ("RUNNING" is on, any
// other state off) when it runs, else from the input policy of nftables'
// ruleset (a base chain on the input hook of family ip, ip6 or inet with
// policy drop is on); failing both, ufw's ENABLED setting decides. When none
// answers: code 0.
class NUV_DT_EXPORT NUVFirewallCheck final : public NUVPostureCheckItem {
public:
    NUVFirewallCheck(std::shared_ptr<FirewallService> firewalld, std::shared_ptr<ChildProcesses> children,
                     NUVSystemLocations locations = {});

    bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) override;
    bool isMacFirewallEnabled(Error* error);

private:
    std::optional<long> runningState(Error* error);
    std::optional<long> configuredState();

    std::shared_ptr<FirewallService> firewalld_;
    std::shared_ptr<ChildProcesses> children_;
    NUVSystemLocations locations_;
};

// 1 when nft's JSON ruleset drops incoming traffic by policy, 0 when it does
// not; none when the text is not such a ruleset.
std::optional<long> inputPolicyFromNftRuleset(const std::string& json);
// ENABLED of ufw.conf text: yes 1, no 0; none when absent or other.
std::optional<long> enabledFromUfwConf(const std::string& text);

}  // namespace nuv
