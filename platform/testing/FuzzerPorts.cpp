// Compiled into every fuzzer: before libFuzzer's main() runs, the registry
// holds the Linux adapters that need no Qt, with preferences kept in memory so
// that a fuzz run neither reads nor changes the user's own settings and gives
// the same result on any machine.

#include <memory>

#include "platform/Platform.h"
#include "platform/linux/LinuxBasePorts.h"
#include "platform/testing/MemoryPreferences.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    nuv::installLinuxBasePorts();
    nuv::Platform::setPreferences(std::make_shared<nuv::MemoryPreferences>());
    return true;
}();

}  // namespace
