// Whether a relay's destination runs: the session bus's owner of its bundle
// identifier answers, and the user's processes are listed only when the bus
// names none.

#include <gtest/gtest.h>

#include <memory>

#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "platform/Platform.h"
#include "platform/testing/FakeRunningApplications.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

class DestinationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        Platform::setFolders(testing::makeTestFolders(root_.path()));
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        apps_ = std::make_shared<testing::FakeRunningApplications>();
        Platform::set<RunningApplications>(apps_);
    }
    void TearDown() override { Platform::reset(); }

    static RunningApplication app(int pid, const char* name, const char* identifier) {
        RunningApplication a;
        a.processIdentifier = pid;
        a.startTime = 1;
        a.localizedName = name;
        a.bundleIdentifier = identifier;
        return a;
    }

    testing::TemporaryDirectory root_;
    std::shared_ptr<testing::FakeRunningApplications> apps_;
};

TEST_F(DestinationTest, TheBusOwnerAnswersAndTheProcessesAreListedOnlyWithoutOne) {
    struct Case {
        const char* what;
        RunningApplication running;
        int listings;
    } cases[] = {
        {"the owner of com.Nuv.Nuv-Edit", app(40, "Nuv Edit", "com.Nuv.Nuv-Edit"), 0},
        // A program in no bundle owns no name: found by listing.
        {"a program of that name in no bundle", app(41, "nuv edit", ""), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        apps_->add(c.running);
        EXPECT_TRUE(NUVHTTPConnection::verifyAppLaunched("NuvEdit"));
        EXPECT_TRUE(apps_->opened().empty());
        EXPECT_EQ(apps_->listings(), c.listings);
    }
}

}  // namespace
}  // namespace nuv
