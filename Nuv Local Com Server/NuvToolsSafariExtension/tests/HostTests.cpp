// The native host over pipes, as a browser runs it: byte streams in, answer
// frames and the exit status out. A stand-in server listens on 17223.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "Nuv Local Com Server/NuvToolsSafariExtension/tests/HostProcess.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/OtherUser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace nuv {
namespace {

using nlohmann::json;
using testing::HostProcess;
using testing::LoopbackHttpServer;

// Four bytes holding the length in the machine's own byte order, as memcpy copies it. This lets a
// test send a header with no body, a short body or a length over the limit.
std::string lengthPrefix(std::uint32_t length) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
}

// One page message as the browser sends it to the host, with frame id, command "message", page
// location and userInfo. The defaults give a status request from an allowed page.
std::string message(int id, const std::string& location = "https://app.nuv.example",
                    const json& userInfo = {{"req_id", 1}, {"operation", "status"}}) {
    return json{{"id", id}, {"command", "message"}, {"name", "webAppRequest"}, {"location", location},
                {"userInfo", userInfo}}
        .dump();
}

std::string frame(const std::string& payload) { return encodeNativeFrame(payload); }

// An answer frame, its detail read as JSON.
json readable(const std::string& payload) {
    // The detail arrives as JSON text inside a string, so it is parsed again and the comparison is
    // on structure rather than on escaping.
    json answer = json::parse(payload);
    if (answer.contains("reply")) {
        EXPECT_EQ(answer["reply"]["name"], "getResult");
        answer["reply"]["userInfo"]["detail"] = json::parse(answer["reply"]["userInfo"]["detail"].get<std::string>());
    }
    return answer;
}

// Expected answer when the server body is "up". The frame id is echoed at the top level and req_id
// inside the detail.
json statusReply(int id, int reqId = 1) {
    return {{"id", id},
            {"reply",
             {{"name", "getResult"},
              {"userInfo",
               {{"detail", {{"req_id", reqId}, {"com_server_response", {{"status_code", 200}, {"data", "up"}}}}}}}}}};
}

// Every HostTest has a loopback server on 17223 that answers "up". A /status?big=1 target instead
// gets 600 KiB of quotes, which grow to about 2400 KiB after both escapings, far over a 1 MiB
// frame. So the oversized-answer case expects a detail holding only req_id.
class HostTest : public ::testing::Test {
protected:
    LoopbackHttpServer server_{[](const LoopbackHttpServer::Request& request) {
                                   LoopbackHttpServer::Reply reply;
                                   if (request.target.starts_with("/status?big=1")) {
                                       // Every quote is escaped twice on the way out.
                                       reply.body = std::string(600 * 1024, '"');
                                   } else {
                                       reply.body = "up";
                                   }
                                   return reply;
                               },
                               std::chrono::seconds(300), 17223};
};

struct StreamCase {
    const char* what;
    std::vector<std::string> writes;  // written one after another, then input closes
    std::vector<json> answers;        // in id order
    int exitStatus;
};

// Frames are decoded however the writes split them. Frames with length 0, bad JSON, no id, a
// fractional id or an array payload get no answer, and reading goes on. Unknown or non-message
// commands get the id alone. A length over 1 MiB, or input that ends inside a frame, makes the
// host exit 1 after answering the earlier frames.
TEST_F(HostTest, TableOfStreams) {
    const std::string two = frame(message(1)) + frame(message(2));
    std::vector<std::string> byteByByte;
    for (char c : frame(message(3))) byteByByte.emplace_back(1, c);
    // The split at 3 cuts the first length prefix itself. The 1 MiB row's payload is 16 bytes of
    // head, 1048558 pad bytes and 2 closing bytes, exactly 1048576, so the limit is inclusive.
    const StreamCase cases[] = {
        {"two frames in one write", {two}, {statusReply(1), statusReply(2)}, 0},
        {"a frame split into single bytes", byteByByte, {statusReply(3)}, 0},
        {"frames split across writes", {two.substr(0, 3), two.substr(3, 40), two.substr(43)},
         {statusReply(1), statusReply(2)}, 0},
        {"length 0, bad JSON, no id, float id: skipped",
         {lengthPrefix(0), frame("{nope"), frame(R"({"command":"message"})"), frame(R"({"id":1.5})"),
          frame(R"([1,2])"), frame(R"({"id":4,"command":"toolbarItemClicked"})")},
         {json{{"id", 4}}}, 0},
        {"unknown command", {frame(R"({"id":6,"command":"launch"})"), frame(R"({"id":7})")},
         {json{{"id", 6}}, json{{"id", 7}}}, 0},
        {"refused page gets the id alone", {frame(message(8, "https://evil.test/x"))}, {json{{"id", 8}}}, 0},
        {"location only in userInfo", {frame(json{{"id", 9}, {"command", "message"}, {"name", "webAppRequest"},
                                                  {"userInfo", {{"req_id", 1}, {"operation", "status"},
                                                                {"location", "https://app.nuv.example"}}}}
                                                 .dump())},
         {json{{"id", 9}}}, 0},
        {"oversized length after a message", {frame(message(10)) + lengthPrefix(1024 * 1024 + 1) + "xx"},
         {statusReply(10)}, 1},
        {"a whole 1 MiB frame is read", {frame(R"({"id":11,"pad":")" + std::string(1024 * 1024 - 18, 'p') + "\"}")},
         {json{{"id", 11}}}, 0},
        {"truncated length", {frame(message(12)), std::string("\x05\x00", 2)}, {statusReply(12)}, 1},
        {"truncated body", {frame(message(13)), lengthPrefix(50) + "{\"id\":"}, {statusReply(13)}, 1},
        {"oversized answer", {frame(message(14, "https://app.nuv.example",
                                            {{"req_id", 5}, {"operation", "status"}, {"properties", {{"big", "1"}}}}))},
         {json{{"id", 14}, {"reply", {{"name", "getResult"}, {"userInfo", {{"detail", {{"req_id", 5}}}}}}}}}, 0},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostProcess host(NUV_HOST_EXECUTABLE);
        for (const std::string& bytes : c.writes) {
            host.write(bytes);
            // A short pause between writes makes each write likely to reach the host as its own
            // read, which exercises reassembly.
            if (c.writes.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Closing input gives the host end-of-input; readAll then collects frames until the host
        // closes its output.
        host.closeInput();
        std::vector<json> answers;
        for (const std::string& payload : host.readAll()) answers.push_back(readable(payload));
        // Answers are sorted by id because relays can finish in any order, as
        // SlowRelayDelaysNoOther shows.
        std::sort(answers.begin(), answers.end(),
                  [](const json& a, const json& b) { return a["id"].get<long>() < b["id"].get<long>(); });
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(host.wait(), c.exitStatus);
    }
}

// A relay that waits delays no other page message.
TEST_F(HostTest, SlowRelayDelaysNoOther) {
    // Replaces the fixture's handler so that any target containing "slow" is answered 1500 ms
    // late.
    server_.setHandler([](const LoopbackHttpServer::Request& request) {
        LoopbackHttpServer::Reply reply;
        reply.body = "up";
        if (request.target.find("slow") != std::string::npos) reply.delay = std::chrono::milliseconds(1500);
        return reply;
    });
    HostProcess host(NUV_HOST_EXECUTABLE);
    // The slow request is sent first. Frame 2 arriving first shows its relay did not wait behind
    // frame 1.
    host.send(message(1, "https://app.nuv.example", {{"req_id", 1}, {"operation", "status"}, {"properties", {{"slow", "1"}}}}));
    host.send(message(2));
    auto first = host.readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first)["id"], 2);
    auto second = host.readFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(json::parse(*second)["id"], 1);
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
}

// A proxy named by the environment never sees a loopback request.
TEST_F(HostTest, LoopbackNeverThroughAProxy) {
    // A second server on its own port. Any request it got would be answered with "via proxy".
    LoopbackHttpServer proxy([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = "via proxy";
        return reply;
    });
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Every proxy variable names that server, and the empty values remove no_proxy and NO_PROXY
    // from the child, so nothing in the environment exempts loopback.
    HostProcess host(NUV_HOST_EXECUTABLE, {{"http_proxy", proxyUrl}, {"HTTP_PROXY", proxyUrl},
                                           {"all_proxy", proxyUrl}, {"no_proxy", ""}, {"NO_PROXY", ""}});
    host.send(message(1, "https://app.nuv.example",
                      {{"req_id", 1}, {"operation", "application_request"}, {"data", R"({"auth_code":"secret"})"},
                       {"properties", {{"application", "NuvEdit"}}}}));
    host.closeInput();
    const auto frames = host.readAll();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(readable(frames[0])["reply"]["userInfo"]["detail"]["com_server_response"]["data"], "up");
    // Data "up" came from the 17223 server and the proxy counted nothing, so the request bypassed
    // the proxy.
    EXPECT_EQ(proxy.requestCount(), 0u);
    ASSERT_GE(server_.requestCount(), 1u);
    // The body and the page's Origin reach the local server unchanged.
    EXPECT_EQ(server_.requests().back().body, R"({"auth_code":"secret"})");
    EXPECT_EQ(server_.requests().back().headers.value("Origin"), "https://app.nuv.example");
    EXPECT_EQ(host.wait(), 0);
}

// Standard output is not the frame stream: nothing but frames comes out.
TEST_F(HostTest, EndOfInputAtABoundaryExitsZeroWithNothingWritten) {
    HostProcess host(NUV_HOST_EXECUTABLE);
    // Input closed with no bytes is end of input at a frame boundary: exit 0, unlike the
    // truncated-frame rows that exit 1.
    host.closeInput();
    EXPECT_TRUE(host.readAll().empty());
    EXPECT_EQ(host.wait(), 0);
}

// A listener of another user on one of the ports: it must never get the
// page's request (with its authorisation code), whether the port is the
// first or the second one tried.
TEST(HostStrangerTest, AnotherUsersListenerNeverGetsTheRequest) {
    if (!testing::OtherUserProcess::possible()) GTEST_SKIP() << "needs root to act as another user";
    // The other user's listener sits on 17224 in the first pass and on 17223 in the second.
    for (const std::uint16_t strangerPort : {std::uint16_t(17224), std::uint16_t(17223)}) {
        SCOPED_TRACE(strangerPort);
        // The child writes one byte to ready once it is listening. The parent closes the write end
        // of release to let it finish.
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        // Exits 1 as soon as a connection reaches it, 0 when released untouched.
        testing::OtherUserProcess stranger([&] {
            ::close(release[1]);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // earlier tests' connections linger
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(strangerPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Setup failures exit with their own statuses, 3 and 4, which the read assertion below
            // reports.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
                return 3;
            const char up = 'y';
            if (::write(ready[1], &up, 1) != 1) return 4;
            pollfd fds[2] = {{fd, POLLIN, 0}, {release[0], POLLIN, 0}};
            ::poll(fds, 2, 60000);
            // A pending connection makes the listening socket readable. POLLIN on it therefore
            // means the host connected. Release comes as end-of-file on the pipe instead.
            return (fds[0].revents & POLLIN) ? 1 : 0;
        });
        ::close(release[0]);
        ::close(ready[1]);  // a child that fails before it is up ends the read
        char up = 0;
        // read returns 0 if the child ended before writing, and the message then shows its exit
        // status.
        ASSERT_EQ(::read(ready[0], &up, 1), 1) << "exit status " << stranger.wait();

        // This user's server on the other port, when the stranger took 17223.
        std::optional<LoopbackHttpServer> own;
        // With the other user on 17223, this user's server on 17224 gives the host a listener it
        // may use. With the other user on 17224, nothing of this user's listens at all.
        if (strangerPort == 17223)
            own.emplace([](const LoopbackHttpServer::Request&) {
                LoopbackHttpServer::Reply reply;
                reply.body = "up";
                return reply;
            }, std::chrono::seconds(120), std::uint16_t(17224));

        HostProcess host(NUV_HOST_EXECUTABLE);
        host.send(message(1, "https://app.nuv.example",
                          {{"req_id", 1}, {"operation", "application_request"}, {"data", R"({"auth_code":"x"})"}}));
        const std::optional<std::string> answer = host.readFrame();
        ASSERT_TRUE(answer);
        if (own) {
            // The own server on 17224 answered "up", giving the same reply as a status request.
            EXPECT_EQ(readable(*answer), statusReply(1));
        } else {
            // No listener of this user's was reachable, so the detail holds only req_id.
            EXPECT_EQ(readable(*answer),
                      (json{{"id", 1}, {"reply", {{"name", "getResult"}, {"userInfo", {{"detail", {{"req_id", 1}}}}}}}}));
        }
        host.closeInput();
        EXPECT_EQ(host.wait(), 0);
        ::close(release[1]);
        // Status 0 means the other user's socket saw no connection before it was released.
        EXPECT_EQ(stranger.wait(), 0) << "the other user's listener was reached";
        ::close(ready[0]);
    }
}

}  // namespace
}  // namespace nuv
