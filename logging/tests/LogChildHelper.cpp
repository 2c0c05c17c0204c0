// The child processes of the logging tests, each a fresh process:
//   LogChildHelper report-level <report file>
//     gives the program an identity, then writes the level its shared log
//     was made with and the level after DebugLogsEnabled changed: "<first> <after>"
//   LogChildHelper log-and-exit <folder>
//     sets up logging under the test folders at <folder>, queues many lines
//     and exits at once; a line logged by an exit handler comes last.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/LinuxBasePorts.h"
#include "platform/testing/TestFolders.h"

namespace {

int reportLevel(const char* report) {
    using namespace nuv;
    Platform::setMainBundle(Bundle("/nowhere/Level Test.app",
                                   plist::Dictionary{{"CFBundleIdentifier", "com.nuv.LevelTest"}}));
    const std::int32_t first = NVLog::sharedLog().generalLogLevel();
    // A change while the program runs changes nothing.
    UserDefaults::standard().set("DebugLogsEnabled", !UserDefaults::standard().boolean("DebugLogsEnabled"));
    std::ofstream(report) << first << " " << NVLog::sharedLog().generalLogLevel();
    return 0;
}

void logLateLine() { NV_LOG_INFO("late line"); }

int logAndExit(const char* folder) {
    using namespace nuv;
    // Registered before the facility exists, so it runs after the facility's own exit handler.
    std::atexit(logLateLine);
    Platform::setFolders(testing::makeTestFolders(folder));
    if (!setUpLogging("Exit")) std::_Exit(3);
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    for (int i = 0; i < 10000; ++i) NV_LOG_INFO("line {}", i);  // below one file's size
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Folders and preferences from the environment the test gave this process.
    nuv::installLinuxBasePorts();
    if (argc == 3 && std::string(argv[1]) == "report-level") return reportLevel(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "log-and-exit") return logAndExit(argv[2]);
    std::fputs("usage: LogChildHelper report-level <file> | log-and-exit <folder>\n", stderr);
    return 2;
}
