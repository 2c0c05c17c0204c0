#pragma once

#include <string>

#include "platform/Error.h"

namespace nuv {

// The system's switch for the app extensions of the suite's applications, by
// bundle identifier. An extension that is on may be started by the system
// whenever something needs it (and may be started at once); one that is off
// is never started. Every operation is synchronous and callable from any
// thread.
class ExtensionControl {
public:
    virtual ~ExtensionControl() = default;

    // Turns the extension on. False, with the reason, when there is no such
    // extension or it could not be turned on.
    virtual bool useExtension(const std::string& bundleIdentifier, Error* error = nullptr) = 0;

    // Turns the extension off, also when its bundle is gone: nothing is left
    // that could start it. False, with the reason, when that failed.
    virtual bool ignoreExtension(const std::string& bundleIdentifier, Error* error = nullptr) = 0;
};

}  // namespace nuv
