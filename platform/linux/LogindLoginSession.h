#pragma once

#include <memory>

#include "platform/LoginSession.h"

namespace nuv {

// The login session through logind on the system bus: the session
// Manager.GetSession("auto") names (the caller's session, else the user's
// display session), its "Active" property and its PropertiesChanged signal.
// With no system bus, no logind or no session, the session counts as active
// and never changes. Make it on the main thread.
class LogindLoginSession final : public LoginSession {
public:
    LogindLoginSession();
    ~LogindLoginSession() override;

    bool isActive() override;
    void observe(Observer observer) override;

    // False when the state comes from logind, true when it is assumed.
    bool isAssumed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuv
