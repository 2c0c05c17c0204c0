// The bus activation file that turning the extension on writes, read by a real
// bus: a private bus daemon whose service folder is the one in the data home
// starts the extension by name, whatever characters the home's path holds.
// The extension here is a script that claims the name (python3-dbusmock);
// only the path the bus runs is under test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TessaroFinderSyncExtension/ExtensionControl.h"
#include "common/NuvIdentifiers.h"
#include "platform/Error.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/TestFolders.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv::finderext {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Held as a std::string so it can be joined with + into the script text below.
const std::string kName = kNuvEditFinderExtensionBundleIdentifier;

// The mode is set after writing. The script needs 0755 so the bus can run it; the configuration
// file gets 0600.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Text for the bus's XML configuration: a return would be read as a newline.
std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '\r') out += "&#13;";
        else out += c;
    }
    return out;
}

// Runs dbus-send against the private bus and returns the printed reply on exit status 0, or
// "failed: " with its stderr, so a failed expectation shows either. The 120 s reply timeout lies
// inside the 150 s child limit, so dbus-send reports its own timeout first.
std::string busCall(const std::string& address, const std::string& method, const std::string& argument,
                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{"--bus=" + address, "--print-reply", "--reply-timeout=120000",
                                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus." + method, "string:" + argument};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const ChildOutput out = runChild("/usr/bin/dbus-send", arguments, 150s);
    return out.exitStatus == 0 ? out.output : "failed: " + out.errorOutput;
}

// For each row, a home directory whose name holds the row's characters gets the extension enabled
// in it. Then a bus whose service folder is that home's dbus-1/services is asked to start the
// extension by name.
TEST(ActivationFile, APrivateBusStartsTheExtensionWhateverTheHomeHolds) {
    const struct {
        const char* name;
        std::string home;
    } rows[] = {
        {"plain", "plain"},
        {"blank", "first last"},
        {"dollar", "a$HOME$(id)b"},
        {"double quote", "a\"b\""},
        {"backquote", "a`id`b"},
        {"single quote", "it's"},
        {"backslash", "a\\b\\\\c\\n"},
        {"newline", "a\nb"},
        {"tab and return", "a\tb\rc"},
        {"percent and hash", "%h #x"},
        {"unicode", "Zoë 名前"},
    };
    nuv::testing::TemporaryDirectory scratch("nuv-activation");
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // (The bus's own files under plain names: an address takes no blank.)
        const std::string plain = "bus-" + std::to_string(index++);
        const fs::path dataHome = scratch.path() / plain / row.home / ".local" / "share";
        const fs::path executable = dataHome / "Nuv" / "Nuv Edit" / "Nuv Edit.app" / "Contents" / "PlugIns" /
                                    "NuvEditFinderExtension.appex" / "Contents" / "MacOS" / "NuvEditFinderExtension";
        // The script only claims the name. A successful start therefore shows that the bus ran the
        // Exec line written into the activation file, with the path quoted correctly.
        writeFile(executable,
                  "#!/bin/sh\nexec /usr/bin/python3 -m dbusmock " + kName + " /stand/in com.example.StandIn\n",
                  fs::perms(0755));
        Error error;
        ASSERT_TRUE(enableExtension(dataHome, executable, executable.parent_path() / "nuv-collab", &error))
            << error.description();

        const fs::path socket = scratch.path() / (plain + ".socket");
        const std::string address = "unix:path=" + socket.string();
        const fs::path config = scratch.path() / (plain + ".conf");
        writeFile(config,
                  "<busconfig><type>session</type><listen>" + address + "</listen><servicedir>" +
                      xmlText((dataHome / "dbus-1" / "services").string()) +
                      "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                  fs::perms(0600));
        bustest::Child bus("/usr/bin/dbus-daemon", {"--nofork", "--config-file=" + config.string()},
                           scratch.path() / (plain + ".err"));
        // Calls wait until the daemon's socket exists, for up to 60 s.
        ASSERT_TRUE(bustest::waitUntil([&] { return fs::exists(socket); }, 60s));

        // Flags are 0. In the bus's StartServiceByName reply, 1 means the service was started,
        // while 2 would mean it was already running.
        const std::string started = busCall(address, "StartServiceByName", kName, {"uint32:0"});
        EXPECT_NE(started.find("uint32 1"), std::string::npos) << started;
        // The name owner's process id is read from the reply and sent SIGTERM, so the script does
        // not outlive its row. If the lookup failed, nothing is killed.
        const std::string owner = busCall(address, "GetConnectionUnixProcessID", kName);
        if (const auto at = owner.find("uint32 "); at != std::string::npos)
            ::kill(static_cast<pid_t>(std::stol(owner.substr(at + 7))), SIGTERM);
    }
}

}  // namespace
}  // namespace nuv::finderext
