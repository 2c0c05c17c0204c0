// The road from a page to the checks: the server and the real host on the
// test's private session bus, requests over HTTP on the loopback interface.

#include <gtest/gtest.h>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"

namespace nuv::servertest {
namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

const fs::path HostBundle = NUV_DEVICE_TRUST_BUNDLE;

class Road : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The host installed where the server looks for it, as the installer puts it.
        fs::create_directories(DeviceTrust.bundle().parent_path());
        fs::copy(HostBundle, DeviceTrust.bundle(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        runLoop_ = new QtRunLoop();
        bus_ = new BusNotificationCenter(*runLoop_, "road-test");
        server_ = new ServerProcess();
        bustest::waitUntil([] { return bus_->nameHasOwner("com.nuv.Nuv-Local-Com-Server"); }, 20s);
        // Started here rather than by the server's first request, whose wait
        // for a launch (four seconds) a loaded machine can outlast.
        host_ = new bustest::Child(DeviceTrust.bundle() / "Contents/MacOS/Nuv Device Trust", {},
                                   env("HOME") / "host-stderr.txt");
        bustest::waitUntil([] { return bus_->nameHasOwner("com.nuv.Nuv-Device-Trust"); }, 30s);
    }
    static void TearDownTestSuite() {
        delete host_;
        delete server_;
        endStandIns();
        delete bus_;
        delete runLoop_;
    }

    static std::optional<Response> relay(const std::string& target, const std::string& body) {
        RawClient client;
        if (!client.send(request("POST", target, body))) return std::nullopt;
        return client.read(60s);
    }

    static inline QtRunLoop* runLoop_;
    static inline BusNotificationCenter* bus_;
    static inline ServerProcess* server_;
    static inline bustest::Child* host_;
};

TEST_F(Road, APagesRequestsReachTheHostAndComeBackThroughTheServer) {
    ASSERT_TRUE(server_->listening()) << server_->child().errorOutput();
    ASSERT_TRUE(bus_->nameHasOwner("com.nuv.Nuv-Device-Trust")) << host_->errorOutput();
    const auto identity =
        relay("/identity_parameters?application=PostureCheck&timeout=30", R"({"identity_params":["DEVICE_ID"]})");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->status, 200);
    const auto identityAnswer = nlohmann::json::parse(identity->body);
    EXPECT_TRUE(identityAnswer["identity_params"].contains("device_id")) << identity->body;
    EXPECT_TRUE(identityAnswer["metrics"]["total_ms"].is_number()) << identity->body;
    EXPECT_TRUE(bus_->nameHasOwner("com.nuv.Nuv-Device-Trust"));

    // Another program of the session asks the host directly: no answer.
    std::atomic<int> strayAnswers{0};
    bus_->addObserver("road-stray-reply", std::nullopt, [&](const DistributedNotification&) { ++strayAnswers; });
    const std::string stray = R"({"mac":[]})";
    bus_->postNotificationTo("com.nuv.Nuv-Device-Trust", "PostureCheckLocalServerMessage", "com.nuv.nuvlocalserver",
                             {{"message", plist::Data(stray.begin(), stray.end())}, {"callbackName", "road-stray-reply"}});

    const auto checks = relay("/application_request?application=PostureCheck&timeout=30",
                              R"({"mac":[{"type":"minimumOSVersion","version":"1"},{"type":"noSuchCheck"}]})");
    ASSERT_TRUE(checks);
    EXPECT_EQ(checks->status, 200);
    const auto answer = nlohmann::json::parse(checks->body);
    ASSERT_EQ(answer["checks"].size(), 2u) << checks->body;
    EXPECT_EQ(answer["checks"][0]["pass"], true) << checks->body;
    EXPECT_EQ(answer["checks"][1]["error"], "Unknown posture check type: noSuchCheck.");
    EXPECT_EQ(answer["pass"], false);
    // The stray request came first and is never answered.
    bustest::waitUntil([&] { return strayAnswers > 0; }, 1s);
    EXPECT_EQ(strayAnswers, 0);
}

TEST_F(Road, ASecondHostEndsAtOnce) {
    bustest::Child second(DeviceTrust.bundle() / "Contents/MacOS/Nuv Device Trust", {},
                          env("HOME") / "second-host-stderr.txt");
    EXPECT_EQ(second.waitExit(30s), 0) << second.errorOutput();
    EXPECT_TRUE(bus_->nameHasOwner("com.nuv.Nuv-Device-Trust"));
}

}  // namespace
}  // namespace nuv::servertest
