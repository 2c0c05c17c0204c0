// A process whose session bus did not answer its probe gives every program
// it starts the user's own address, not the stand-in its own bus libraries
// use from then on. The probe settles once per process: this binary holds
// only this test.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/FileIO.h"
#include "platform/linux/GioDefaultApplications.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/SessionBusProbe.h"
#include "platform/testing/SocketListener.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file's text once it is there (within `limit`), empty otherwise.
std::string awaitFile(const fs::path& path, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto text = readSmallFile(path)) return *text;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

void writeExecutable(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(ChildBusAddress, EveryProgramStartedPastASilentBusGetsTheUsersOwnAddress) {
    testing::TemporaryDirectory folder("nuv-child-bus");
    const fs::path socket = folder.path() / "silent-bus";
    const testing::Listener silentBus(AF_UNIX, socket.string());
    const std::string users = "unix:path=" + socket.string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", users.c_str(), 1);
    ASSERT_EQ(settleSessionBus(300ms).outcome, SessionBusProbe::Outcome::DidNotAnswer);
    ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kNoSessionBusAddress);

    // Run to its end, with this process's environment and with one given
    // (a copy of this process's, as the device checks pass).
    const std::vector<std::string> printAddress = {"-c", "printf %s \"$DBUS_SESSION_BUS_ADDRESS\""};
    EXPECT_EQ(runChild("/bin/sh", printAddress, 20s).output, users);
    EXPECT_EQ(runChild("/bin/sh", printAddress, 20s, kDefaultChildOutputLimit,
                       std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=disabled:", "LC_ALL=C"})
                  .output,
              users);

    // Detached.
    const fs::path detached = folder.path() / "detached";
    const int pid = spawnDetached(
        "/bin/sh", {"-c", "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + detached.string() + ".tmp' && mv '" +
                              detached.string() + ".tmp' '" + detached.string() + "'"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(awaitFile(detached), users);
    ::waitpid(pid, nullptr, 0);

    // The default application's launch of a file.
    const fs::path launched = folder.path() / "launched";
    const fs::path recorder = folder.path() / "recorder";
    writeExecutable(recorder, "#!/bin/sh\nprintf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + launched.string() +
                                  ".tmp'\nmv '" + launched.string() + ".tmp' '" + launched.string() + "'\n");
    const fs::path entry = folder.path() / "recorder.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
                         << " %f\n";
    const fs::path document = folder.path() / "document.txt";
    std::ofstream(document) << "text";
    GioDefaultApplications applications;
    Error error;
    ASSERT_TRUE(applications.openFile(document, entry, &error)) << error.description();
    EXPECT_EQ(awaitFile(launched), users);
}

}  // namespace
}  // namespace nuv
