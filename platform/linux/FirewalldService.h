#pragma once

#include <optional>
#include <string>

#include "platform/FirewallService.h"

namespace nuv {

// firewalld on the system bus: the "state" property of
// org.fedoraproject.FirewallD1 on /org/fedoraproject/FirewallD1, read only
// when that name has an owner (a service that is installed but not running is
// never started by the question). No bus, or a refused or failed call, is no
// answer. Each question opens a connection of its own, so a bus that
// restarted since is found again; callable from any thread.
class FirewalldService final : public FirewallService {
public:
    // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    FirewalldService() = default;
    // The bus at `address` instead.
    explicit FirewalldService(std::string address) : address_(std::move(address)) {}

    std::optional<std::string> state() override;

private:
    std::optional<std::string> address_;
};

}  // namespace nuv
