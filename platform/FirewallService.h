#pragma once

#include <optional>
#include <string>

namespace nuv {

// The system's firewall service, as it reports its own state.
class FirewallService {
public:
    virtual ~FirewallService() = default;
    // The service's state as it words it ("RUNNING", "FAILED", ...); none
    // when no service runs or it gave no answer. Blocks for at most ten
    // seconds; never throws.
    virtual std::optional<std::string> state() = 0;
};

}  // namespace nuv
