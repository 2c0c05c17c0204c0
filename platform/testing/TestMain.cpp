// The main() of every test binary. run-isolated.sh gives each binary a sandbox
// of its own (HOME, the XDG folders, a session bus); every test starts with
// the Linux adapters that need no Qt over that sandbox (folders, preferences,
// the system's version, preferred languages, child processes), except where
// it installed ports of its own. A test that empties the registry installs
// what it uses, as a program's entry does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/LinuxBasePorts.h"

namespace {

class SandboxPorts final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { nuv::installLinuxBasePorts(/*keepInstalled=*/true); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SandboxPorts);
    nuv::installLinuxBasePorts(/*keepInstalled=*/true);
    return RUN_ALL_TESTS();
}
