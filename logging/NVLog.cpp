#include "logging/NVLog.h"

#include "platform/Preferences.h"

namespace nuv {

NVLog& NVLog::sharedLog() {
    // Made once under the static-initialisation lock; lives until the process ends.
    static NVLog* const shared = new NVLog();
    return *shared;
}

NVLog::NVLog() {
    generalLogLevel_.store(LogLevelDefault, std::memory_order_relaxed);
    UserDefaults defaults = UserDefaults::standard();
    defaults.synchronize();
    if (defaults.boolean("DebugLogsEnabled"))
        generalLogLevel_.store(LogLevelDebugEnabled, std::memory_order_relaxed);
}

}  // namespace nuv
