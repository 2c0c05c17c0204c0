// Attacks from other users of the machine, and a full server: another user's
// client is closed unread whatever it sends, never counts against the
// connection limit, and this user's client is told 503 when the server is full.

#include <gtest/gtest.h>

#include <poll.h>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"
#include "platform/testing/OtherUser.h"

namespace nuv::servertest {
namespace {

using nuv::testing::OtherUserProcess;

// In the other user's child: connects, sends `bytes`, and exits 0 when the
// server closes the connection without sending one byte, 1 when it answers,
// 2 when it neither answers nor closes, 3 when it cannot connect.
int sendAndExpectSilentClose(const char* bytes, std::size_t length) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const LoopbackAddress address(17223, false);
    if (::connect(fd, address.get(), address.length) != 0) return 3;
    ::send(fd, bytes, length, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return 2;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n > 0 ? 1 : 0;
}

class StrangerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OtherUserProcess::possible()) GTEST_SKIP() << "needs root to act as another user";
    }
};

TEST_F(StrangerTest, AnotherUsersClientIsClosedUnreadAndStartsNothing) {
    NuvEdit.install();
    NuvEdit.clearRequests();
    ServerProcess server;
    ASSERT_TRUE(server.listening()) << server.child().errorOutput();
    // An allowed origin, forged: the origin is no proof of who is asking.
    const std::vector<std::string> attacks = {
        request("GET", "/status"),
        request("GET", "/status?application=NuvEdit"),
        request("POST", "/application_request?application=NuvEdit",
                R"({"auth_code":"stolen","require_consent":false})"),
        request("OPTIONS", "/application_request"),
    };
    for (const std::string& attack : attacks) {
        SCOPED_TRACE(attack.substr(0, attack.find('\r')));
        OtherUserProcess other([&] { return sendAndExpectSilentClose(attack.data(), attack.size()); });
        EXPECT_EQ(other.wait(), 0);
    }
    EXPECT_TRUE(NuvEdit.requests().empty());
    ProcRunningApplications apps;
    for (const RunningApplication& app : apps.runningApplications()) EXPECT_NE(app.bundlePath, NuvEdit.bundle());
    // This user is still served.
    auto response = exchange(request("GET", "/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    endStandIns();
}

// A client that sends its request and closes at once, before the server has
// looked at the connection, leaves a socket that no process holds (older
// kernels report it as root's): the server, run by root here, must not take
// it for its own user's. The server is held still meanwhile, so the kernel
// completes the connection and keeps the bytes until it accepts.
TEST_F(StrangerTest, AnotherUsersRequestSentAndClosedAtOnceIsNotRelayed) {
    NuvEdit.install();
    NuvEdit.clearRequests();
    ServerProcess server;
    ASSERT_TRUE(server.listening()) << server.child().errorOutput();
    const std::string stolen = request("POST", "/application_request?application=NuvEdit&timeout=60",
                                       R"({"auth_code":"stolen","require_consent":false})");
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    OtherUserProcess other([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const LoopbackAddress address(17223, false);
        if (::connect(fd, address.get(), address.length) != 0) return 3;
        if (::send(fd, stolen.data(), stolen.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stolen.size())) return 4;
        ::close(fd);
        return 0;
    });
    const int sent = other.wait();
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    ASSERT_EQ(sent, 0);

    // This user's relay, accepted after the other one, reaches Nuv Edit; the
    // other one would have gone first.
    const auto own = exchange(request("POST", "/application_request?application=NuvEdit&timeout=60",
                                      R"({"auth_code":"own","require_consent":false})"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    const auto relayed = [] {
        std::vector<std::string> codes;
        for (const auto& line : NuvEdit.requests()) {
            const nlohmann::json message = member(line, "message");
            codes.push_back(message.is_string() ? member(parsed(message.get<std::string>()), "auth_code").dump()
                                                : message.dump());
        }
        return codes;
    };
    ASSERT_TRUE(bustest::waitUntil([&] { return !relayed().empty(); }, 60s));
    for (const std::string& code : relayed()) EXPECT_EQ(code, "\"own\"");
    endStandIns();
}

TEST_F(StrangerTest, AFullServerAnswers503AndOtherUsersNeverFillIt) {
    ServerProcess server;
    ASSERT_TRUE(server.listening()) << server.child().errorOutput();

    // Another user holds 600 connections open: none of them counts.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    OtherUserProcess flood([&] {
        ::close(release[1]);
        const LoopbackAddress address(17223, false);
        int connected = 0;
        for (int i = 0; i < 600; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, address.get(), address.length) == 0) ++connected;
        }
        const char done = connected == 600 ? 'y' : 'n';
        if (::write(ready[1], &done, 1) != 1) return 4;
        pollfd p{release[0], POLLIN, 0};
        ::poll(&p, 1, 60000);
        return 0;
    });
    ::close(release[0]);
    ::close(ready[1]);  // a child that fails first ends the read
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    EXPECT_EQ(done, 'y');
    auto served = exchange(request("GET", "/status"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    // This user's own 512 idle connections fill it: the next is told so.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 512; ++i) {
        idle.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(idle.back()->connected());
    }
    // The server counts a connection once its socket reaches the connection thread.
    ASSERT_TRUE(bustest::waitUntil([&] {
        RawClient probe;
        probe.send(request("GET", "/status"));
        auto answer = probe.read(5s);
        return answer && answer->status == 503;
    }, 30s));
    RawClient full;
    ASSERT_TRUE(full.send(request("GET", "/status")));
    auto refused = full.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(full.closedByPeer());

    // Room again once one of them goes.
    idle.pop_back();
    EXPECT_TRUE(bustest::waitUntil([&] {
        auto answer = exchange(request("GET", "/status"));
        return answer && answer->status == 200;
    }, 30s));
    ::close(release[1]);
    EXPECT_EQ(flood.wait(), 0);
    ::close(ready[0]);
}

}  // namespace
}  // namespace nuv::servertest
