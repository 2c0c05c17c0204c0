// The FedRAMP copy at start-up.

#include <gtest/gtest.h>

#include <memory>

#include "Nuv Local Com Server/NUVAppDelegate.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

// Each test starts from a reset platform with in-memory preferences, so values set in one test
// never reach the next.
class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::reset();
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
    }
    void TearDown() override { Platform::reset(); }
    // The Nuv Edit domain in the platform preferences, which the delegate reads from before
    // writing into the group suite.
    UserDefaults nuvEdit() { return UserDefaults(Platform::preferences(), "com.Nuv.Nuv-Edit"); }
    UserDefaults group() { return UserDefaults::suite(kNuvToolsGroupSuite); }
};

// The three steps run in order on one delegate. With nothing under Nuv Edit the group keeps "1".
// The string "0" is copied as it is. The boolean true then arrives in the group as the text "1".
TEST_F(DelegateTest, FedRampModeIsCopiedAsTextOnlyWhenNuvEditHasIt) {
    NUVAppDelegate delegate(nullptr);
    group().set("fedRampMode", "1");
    delegate.updateFedRampValue();
    EXPECT_EQ(group().string("fedRampMode"), "1");  // nothing there: the group's value stays

    nuvEdit().set("fedRampMode", "0");
    delegate.updateFedRampValue();
    EXPECT_EQ(group().string("fedRampMode"), "0");

    nuvEdit().set("fedRampMode", true);
    delegate.updateFedRampValue();
    EXPECT_EQ(group().string("fedRampMode"), "1");
}

}  // namespace
}  // namespace nuv
