// Compiled into every benchmark: before main() runs, the registry holds the
// Linux adapters that need no Qt (folders, preferences, the system's version,
// preferred languages, child processes) over the benchmark's sandbox. A
// benchmark's own set-up installs the rest, and may replace these.

#include "platform/linux/LinuxBasePorts.h"

namespace {

[[maybe_unused]] const bool installed = (nuv::installLinuxBasePorts(), true);

}  // namespace
