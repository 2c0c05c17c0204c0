#pragma once

#include <string>

namespace nuv {
struct Error;
}

namespace nuv::finderext {

// The session bus as the extension and its client use it. Needs a
// QCoreApplication; blocking.

// Asks the bus to start the service named `name` from its activation file
// and waits (up to the bus's own limit) until the name is owned.
bool startServiceByName(const std::string& name, Error* error = nullptr);

// Shows a desktop notification (org.freedesktop.Notifications); false when
// nothing could show it.
bool postDesktopNotification(const std::string& title, const std::string& body);

}  // namespace nuv::finderext
