// The identity parameters from the platform's ports, and the host's side of
// the bus on the in-process fake bus.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "nuv-device-trust/Classes/Mac/NUVDeviceIDsInterface.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "nuv-device-trust/Host/DeviceTrustHost.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/DmiSerialNumber.h"
#include "platform/testing/FakeDistributedNotificationCenter.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class IdentityParameters : public ::testing::Test {
protected:
    void SetUp() override {
        // Preferences come from an in-memory store, so what store() writes is exactly what the
        // runner reads back.
        Platform::setPreferences(preferences_);
        // The serial port reads a DMI folder under the temporary directory; the folder starts
        // absent and the first test creates it partway through.
        Platform::set<SerialNumber>(std::make_shared<DmiSerialNumber>(temp_.path() / "sys/class/dmi/id"));
    }
    // Clears the ports installed in SetUp, so no later test sees this fixture's preferences or
    // serial source.
    void TearDown() override { Platform::reset(); }

    // Sets or, with nullopt, removes the "deviceId" key in the "com.nuv.deviceId" domain for one
    // user class on the current host.
    void store(PreferenceUser user, std::optional<plist::Value> value) {
        preferences_->setValue("deviceId", value, "com.nuv.deviceId", user, PreferenceHost::Current);
    }
    // Runs one document that asks for both identity parameters in mixed case and also carries a
    // "mac" list, with an empty check table and no logger. Only the answer's identity_params
    // member is returned.
    Json run() {
        NUVPostureCheckRunner runner("mac", {}, nullptr);
        return Json::parse(runner.runPostureCheckFromDocument(
            R"({"identity_params":["DEVICE_SERIAL_NUMBER","Device_ID"],"mac":[{"type":"x"}]})"))["identity_params"];
    }

    testing::TemporaryDirectory temp_;
    std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
};

TEST_F(IdentityParameters, SerialNumberFromTheDmiFolderWhenThereIsOne) {
    // Without a DMI folder the serial member is left out entirely, while device_id is still
    // reported, as an empty string, because nothing is stored yet.
    EXPECT_EQ(run(), (Json{{"device_id", ""}}));  // no DMI folder
    fs::create_directories(temp_.path() / "sys/class/dmi/id");
    // The trailing newline of the file is expected to be trimmed from the reported serial.
    std::ofstream(temp_.path() / "sys/class/dmi/id/product_serial") << "C02XL0ABCDEF\n";
    EXPECT_EQ(run()["device_serial_number"], "C02XL0ABCDEF");
}

TEST_F(IdentityParameters, DeviceIdAnyUserFirstThenCurrentUserAfreshEachDocument) {
    const std::string any = "0f8fad5b-d9cb-469f-a165-70867728950e", own = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    store(PreferenceUser::Current, plist::Value(own));
    EXPECT_EQ(run()["device_id"], own);
    // With both user classes set, the any-user value wins over the current user's.
    store(PreferenceUser::Any, plist::Value(any));
    EXPECT_EQ(run()["device_id"], any);
    store(PreferenceUser::Any, plist::Value(std::int64_t(5)));  // not text: the next domain
    EXPECT_EQ(run()["device_id"], own);
    // Neither stored value is text now, so device_id is reported as an empty string rather than
    // left out.
    store(PreferenceUser::Current, plist::Value(true));
    EXPECT_EQ(run()["device_id"], "");
    // The static lookup is expected to agree with what the runner reported.
    EXPECT_EQ(NUVDeviceIDsInterface::getMacDeviceID(), "");
}

// The host on a fake bus: the server, the host and a bystander are three
// connections.
class Host : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's connection has to own this name before the host starts; the bystander test
        // expects requests from any other sender to be dropped.
        ASSERT_TRUE(server_->claimName("com.nuv.Nuv-Local-Com-Server"));
        // Both the server and the bystander observe "reply" and tag what they receive, so a reply
        // that reaches the wrong connection shows up as "bystander".
        for (auto* center : {server_.get(), bystander_.get()})
            center->addObserver("reply", std::nullopt, [this, center](const DistributedNotification& n) {
                replies_.push_back({center == server_.get() ? "server" : "bystander", n});
            });
        // Started only after the observers are registered, so no reply can go unseen.
        host_.start();
    }

    void request(testing::FakeDistributedNotificationCenter& from, const std::string& document,
                 std::optional<std::string> callback = "reply") {
        // The document travels as raw bytes under "message". The callback name, when given, is the
        // notification name the reply is posted under.
        plist::Dictionary info{{"message", plist::Data(document.begin(), document.end())}};
        if (callback) info["callbackName"] = *callback;
        // Posted straight to the host connection's unique name, with DeviceTrustHost's request
        // name and the sender object the host listens for.
        from.postNotificationTo(host_center_->uniqueName(), DeviceTrustHost::kRequestName, "com.nuv.nuvlocalserver",
                                info);
    }
    // Runs the loop until `count` replies arrived or 10 s passed.
    void waitForReplies(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (replies_.size() < count && std::chrono::steady_clock::now() < end) {
            // Notifications are delivered only when the shared loop runs its pending work, so the
            // test thread pumps it; the short sleep gives in-flight runs time to finish.
            loop_.runPending();
            std::this_thread::sleep_for(2ms);
        }
    }

    // Shared by all three connections: nothing is delivered to any of them until runPending is
    // called.
    ManualRunLoop loop_;
    std::shared_ptr<testing::FakeNotificationBus> bus_ = testing::FakeNotificationBus::make();
    // These members are declared after bus_ and loop_ because they are built from them;
    // declaration order is construction order.
    std::shared_ptr<testing::FakeDistributedNotificationCenter> server_ = bus_->connect(loop_),
                                                                 bystander_ = bus_->connect(loop_),
                                                                 host_center_ = bus_->connect(loop_);
    // Replies in the order they were delivered, each tagged with the connection that received it.
    std::vector<std::pair<std::string, DistributedNotification>> replies_;
    // Counts documents that reached the runner; the tests read it to tell dropped requests from
    // answered ones.
    std::atomic<int> runs_{0};
    // Built last, because its runner captures this fixture's state. "throw" makes the runner
    // throw, "bad utf-8" returns text containing an invalid byte, and any other document sleeps
    // for a while and is then echoed.
    DeviceTrustHost host_{*host_center_, [this](const std::string& document) -> std::string {
                              ++runs_;
                              if (document == "throw") throw std::runtime_error("no");
                              if (document == "bad utf-8") return "{\"x\":\"\xff\"}";
                              // Later documents finish sooner: the answers still keep the order.
                              std::this_thread::sleep_for(std::chrono::milliseconds(document.size() % 7 * 5));
                              return "answer to " + document;
                          }};
};

TEST_F(Host, AnswersTheServerAloneInArrivalOrder) {
    // The sleeps are size mod 7 times 5 ms: 14 chars gives 0 ms, 6 chars gives 30 ms, 1 char gives
    // 5 ms. The third document finishes before the second, yet its answer must still arrive last.
    for (const char* document : {"first document", "second", "3"}) request(*server_, document);
    waitForReplies(3);
    ASSERT_EQ(replies_.size(), 3u);
    const char* expected[] = {"answer to first document", "answer to second", "answer to 3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replies_[i].first, "server");
        EXPECT_EQ(replies_[i].second.userInfo.at("message"), plist::Value(std::string(expected[i])));
    }
    // Every "reply" on the bus must be addressed to the server's unique name, never broadcast.
    for (const auto& posted : bus_->posted()) {
        if (posted.notification.name == "reply") {
            EXPECT_EQ(posted.destination, server_->uniqueName());
        }
    }
}

TEST_F(Host, IgnoresOtherSendersAndRequestsWithoutAReplyName) {
    // The first three requests are expected to be dropped: a bystander sender, no callback name,
    // and an empty callback name.
    request(*bystander_, "from a bystander");
    request(*server_, "no reply name", std::nullopt);
    request(*server_, "empty reply name", "");
    request(*server_, "throw");
    request(*server_, "bad utf-8");
    waitForReplies(2);
    // One more pump after the two expected replies, so that a stray third reply would be counted.
    loop_.runPending();
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(runs_, 2);
    // A thrown exception becomes a fixed error answer; the exception's own text is not passed on.
    EXPECT_EQ(replies_[0].second.userInfo.at("message"), plist::Value(std::string(R"({"error":"The document could not be run."})")));
    // The invalid byte comes back replaced by the bytes shown, so the reply stays valid text.
    EXPECT_EQ(replies_[1].second.userInfo.at("message"), plist::Value(std::string("{\"x\":\"\xEF\xBF\xBD\"}")));
}

TEST_F(Host, StopDropsWaitingDocuments) {
    // Stopping a host that has handled nothing still reports true.
    EXPECT_TRUE(host_.stop());
    request(*server_, "after the end");
    loop_.runPending();
    // Gives any worker that might still pick up the document time to run it before runs_ is
    // checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs_, 0);
    EXPECT_TRUE(host_.stop());  // twice is harmless
}

}  // namespace
}  // namespace nuv
