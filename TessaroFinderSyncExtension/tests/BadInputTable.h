/*
 * Drives whatever serves the socket through a fixed list of malformed or out-of-place frames and
 * checks, for each one, whether the server closes without answering, refuses and then closes, or
 * refuses and keeps serving. Frames are built by hand, as a 4-byte big-endian length followed by
 * the body, so that lengths and bodies a normal client would never send can be tried.
 * runBadInputTable needs the socket, an item the principal operations accept and a callback that
 * makes an endpoint. checkCutOffFrame checks separately that a frame whose body never fully
 * arrives is dropped only after a delay.
 */
#pragma once

// The socket's answers to bad input, as one table, against whatever serves
// the socket: the service with a test handler, or the running program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "TessaroFinderSyncExtension/ExtensionClient.h"
#include "TessaroFinderSyncExtension/ExtensionWire.h"

namespace nuv::finderext::testing {

using namespace std::chrono_literals;

// Writes the length most significant byte first; for example, 40 gives the bytes 0, 0, 0, 40.
inline std::string header(std::uint32_t length) {
    std::string bytes(4, '\0');
    bytes[0] = char(length >> 24);
    bytes[1] = char(length >> 16);
    bytes[2] = char(length >> 8);
    bytes[3] = char(length);
    return bytes;
}

// The length is taken from the body's byte count, so a body with multibyte UTF-8 still gets an
// exact header.
inline std::string rawFrame(const std::string& body) { return header(std::uint32_t(body.size())) + body; }

// The depth counts the enclosing object as one level: the loop adds depth − 1 brackets. So
// nested(3) gives "deep":[[1]], which is the object plus two arrays. The id is 7 so the "nesting
// 16 is read" case can tell its echoed id from the other cases' 3.
inline std::string nested(int depth) {
    std::string inner = "1";
    for (int i = 1; i < depth; ++i) inner = "[" + inner + "]";
    return R"({"id":7,"op":"supportedServiceNamesForItemWithURL","item":)" + std::string("\"") + "x" +
           "\",\"deep\":" + inner + "}";
}

// `item`: an item the principal operations accept. `endpoint(client)`: makes
// an endpoint that a connect accepts (on a connection of its own).
inline void runBadInputTable(const std::filesystem::path& socket, const std::string& item,
                             const std::function<std::string()>& endpoint) {
    // ClosedUnread: no answer comes, then the connection is gone. RefusedClosed: a refusal with a
    // null id, then a close. RefusedOpen: a refusal, and then an ordinary call on the same
    // connection still succeeds.
    enum class Expect { ClosedUnread, RefusedClosed, RefusedOpen };
    struct Case {
        const char* name;
        bool connected;  // sent after a successful connect
        std::string bytes;
        Expect expect;
        // When true, the refusal must carry the request's id (3, or 7 for the nesting case). When
        // false, the id must be null, because the request's id is missing or not an acceptable id.
        bool idEchoed = false;
    };
    // JSON-encoding the item gives it quotes and escapes, so it can be spliced into the
    // hand-written bodies below.
    const nlohmann::json itemJson = item;
    const std::string itemText = itemJson.dump();
    // 1048577 is one byte over 1 MiB (1048576). Its trailing 64 bytes are never answered, because
    // the length alone closes the connection. Bodies that fail as a whole (bad JSON, not an
    // object, too deep) refuse with a null id and close. Well-formed objects with a wrong or
    // misplaced field are refused, and the connection stays open.
    const Case cases[] = {
        {"length 0", false, header(0), Expect::ClosedUnread},
        {"length over 1 MiB", false, header(1048577) + std::string(64, 'x'), Expect::ClosedUnread},
        {"not JSON", false, rawFrame("{\"id\":1,"), Expect::RefusedClosed},
        {"trailing bytes", false, rawFrame(R"({"id":1} x)"), Expect::RefusedClosed},
        {"not UTF-8", false, rawFrame("{\"id\":1,\"op\":\"a\xff\"}"), Expect::RefusedClosed},
        {"an array", false, rawFrame("[1]"), Expect::RefusedClosed},
        {"a number", false, rawFrame("1"), Expect::RefusedClosed},
        {"nesting 17", false, rawFrame(nested(17)), Expect::RefusedClosed},
        {"nesting 16 is read", false, rawFrame(nested(16)), Expect::RefusedOpen /* item "x" is relative */, true},
        {"missing id", false, rawFrame(R"({"op":"supportedServiceNamesForItemWithURL","item":"/a"})"),
         Expect::RefusedOpen},
        {"id a string", false, rawFrame(R"({"id":"1","op":"connect","endpoint":"e"})"), Expect::RefusedOpen},
        {"id fractional", false, rawFrame(R"({"id":1.5,"op":"connect","endpoint":"e"})"), Expect::RefusedOpen},
        {"id past 64 bits", false, rawFrame(R"({"id":18446744073709551615,"op":"connect","endpoint":"e"})"),
         Expect::RefusedOpen},
        {"missing op", false, rawFrame(R"({"id":3,"item":"/a"})"), Expect::RefusedOpen, true},
        {"op a number", false, rawFrame(R"({"id":3,"op":5})"), Expect::RefusedOpen, true},
        {"unknown op", false, rawFrame(R"({"id":3,"op":"removeAllFiles"})"), Expect::RefusedOpen, true},
        {"protocol op before connect", false,
         rawFrame(R"({"id":3,"op":"fetchVersionAndCapabilitiesWithCompletionHandler"})"), Expect::RefusedOpen, true},
        {"unknown endpoint", false, rawFrame(R"({"id":3,"op":"connect","endpoint":"00000000000000000000000000000000"})"),
         Expect::RefusedOpen, true},
        {"endpoint a number", false, rawFrame(R"({"id":3,"op":"connect","endpoint":5})"), Expect::RefusedOpen, true},
        {"item missing", false, rawFrame(R"({"id":3,"op":"supportedServiceNamesForItemWithURL"})"),
         Expect::RefusedOpen, true},
        {"item a list", false, rawFrame(R"({"id":3,"op":"supportedServiceNamesForItemWithURL","item":["/a"]})"),
         Expect::RefusedOpen, true},
        {"keys missing", false, rawFrame(R"({"id":3,"op":"valuesForAttributes","item":)" + itemText + "}"),
         Expect::RefusedOpen, true},
        {"keys holding a number", false,
         rawFrame(R"({"id":3,"op":"valuesForAttributes","keys":["NSURLIsUbiquitousItemKey",1],"item":)" + itemText +
                  "}"),
         Expect::RefusedOpen, true},
        {"service name missing", false,
         rawFrame(R"({"id":3,"op":"makeListenerEndpointForServiceName","item":)" + itemText + "}"),
         Expect::RefusedOpen, true},
        {"principal op after connect", true,
         rawFrame(R"({"id":3,"op":"supportedServiceNamesForItemWithURL","item":)" + itemText + "}"),
         Expect::RefusedOpen, true},
        {"connect after connect", true, rawFrame(R"({"id":3,"op":"connect","endpoint":"e"})"), Expect::RefusedOpen,
         true},
        {"time-out negative", true, rawFrame(R"({"id":3,"op":"documentIsInUseWithTimeout","timeout":-1})"),
         Expect::RefusedOpen, true},
        {"time-out over a day", true, rawFrame(R"({"id":3,"op":"documentIsInUseWithTimeout","timeout":86400.5})"),
         Expect::RefusedOpen, true},
        // JSON has no infinity: a number past a double's range is not JSON here.
        {"time-out not finite", true, rawFrame(R"({"id":3,"op":"documentIsInUseWithTimeout","timeout":1e999})"),
         Expect::RefusedClosed},
        {"time-out a string", true, rawFrame(R"({"id":3,"op":"documentIsInUseWithTimeout","timeout":"5"})"),
         Expect::RefusedOpen, true},
        {"environment negative", true, rawFrame(R"({"id":3,"op":"setEnvironmentType","type":-1})"),
         Expect::RefusedOpen, true},
        {"environment fractional", true, rawFrame(R"({"id":3,"op":"setEnvironmentType","type":1.5})"),
         Expect::RefusedOpen, true},
        {"environment past 64 bits", true, rawFrame(R"({"id":3,"op":"setEnvironmentType","type":1e30})"),
         Expect::RefusedOpen, true},
        {"environment a boolean", true, rawFrame(R"({"id":3,"op":"setEnvironmentType","type":true})"),
         Expect::RefusedOpen, true},
    };
    // Each case gets a fresh connection, so a close caused by one case cannot affect the next.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ExtensionClient client;
        ASSERT_TRUE(client.connect(socket));
        if (testCase.connected) {
            // A "connected" case first obtains an endpoint through the callback, on a connection
            // of the callback's own. It then connects this connection, which turns it into a
            // protocol connection before the bad bytes are sent.
            const std::string made = endpoint();
            auto connected = client.call(kConnectOp, {{"endpoint", made}}, 20s);
            ASSERT_TRUE(connected && !connected->refused()) << (connected ? connected->message.dump() : "none");
        }
        // sendRaw puts the bytes on the socket exactly as built, without the client's own framing.
        ASSERT_TRUE(client.sendRaw(testCase.bytes));
        switch (testCase.expect) {
        case Expect::ClosedUnread: {
            // Waits the full 20 s for an answer that must not come.
            EXPECT_FALSE(client.receive(20s)) << "an answer came";
            EXPECT_FALSE(client.isConnected());
            break;
        }
        case Expect::RefusedClosed: {
            auto answer = client.receive(20s);
            ASSERT_TRUE(answer);
            EXPECT_TRUE((*answer)["id"].is_null());
            EXPECT_TRUE((*answer)["refused"].is_string());
            EXPECT_TRUE(client.waitForClose(20s));
            break;
        }
        case Expect::RefusedOpen: {
            auto answer = client.receive(20s);
            ASSERT_TRUE(answer);
            EXPECT_TRUE((*answer)["refused"].is_string()) << answer->dump();
            if (testCase.idEchoed)
                EXPECT_EQ((*answer)["id"], testCase.name == std::string("nesting 16 is read") ? 7 : 3);
            else
                EXPECT_TRUE((*answer)["id"].is_null());
            // The connection still serves.
            auto next = testCase.connected
                            ? client.call(kFetchVersionAndCapabilitiesOp, nlohmann::json::object(), 20s)
                            : client.call(kSupportedServiceNamesOp, {{"item", item}}, 20s);
            ASSERT_TRUE(next) << "the connection no longer serves";
            EXPECT_FALSE(next->refused()) << next->message.dump();
            break;
        }
        }
    }
}

// A frame cut off closes the connection, after a while and not at once.
inline void checkCutOffFrame(const std::filesystem::path& socket) {
    // The header promises 40 bytes, but only the 8-byte start of a body follows. The server must
    // still be waiting after 1 s, yet must have closed within 40 s.
    ExtensionClient client;
    ASSERT_TRUE(client.connect(socket));
    ASSERT_TRUE(client.sendRaw(header(40) + R"({"id":1,)"));
    EXPECT_FALSE(client.waitForClose(1s)) << "closed before the frame's time ran out";
    EXPECT_TRUE(client.waitForClose(40s));
}

}  // namespace nuv::finderext::testing
