/*
 * Resolves SmartCardCommandPort::shared() through the Platform registry lookup for that type.
 */
#include "Lirvane/SmartCard/SmartCardCommandPort.h"

#include "platform/Platform.h"

namespace nuv {

std::shared_ptr<SmartCardCommandPort> SmartCardCommandPort::shared() { return Platform::find<SmartCardCommandPort>(); }

}  // namespace nuv
