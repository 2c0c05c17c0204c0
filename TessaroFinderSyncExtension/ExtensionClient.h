#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessaroFinderSyncExtension/ExtensionWire.h"

namespace nuv {
struct Error;
}

namespace nuv::finderext {

// A caller of the extension's socket: what the system would be. Blocking,
// for one thread; `nuv-collab` and the tests use it.
class ExtensionClient {
public:
    ExtensionClient() = default;
    ~ExtensionClient();
    ExtensionClient(ExtensionClient&& other) noexcept;
    ExtensionClient& operator=(ExtensionClient&& other) noexcept;
    ExtensionClient(const ExtensionClient&) = delete;
    ExtensionClient& operator=(const ExtensionClient&) = delete;

    // Connects, and hangs up again unless the listening process is this
    // user's (SO_PEERCRED); tests of foreign peers turn that check off.
    bool connect(const std::filesystem::path& socket, Error* error = nullptr, bool requireSameUser = true);
    bool isConnected() const { return fd_ >= 0; }
    void close();

    // Writes bytes as they are (tests send bad frames with it).
    bool sendRaw(std::string_view bytes);
    bool send(const nlohmann::json& message);

    // The next message, within `timeout`; nothing when none came, the peer
    // closed, or what came was not a frame of JSON.
    std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout);

    // True when the peer closes the connection within `timeout` (messages
    // still arriving are read and dropped).
    bool waitForClose(std::chrono::milliseconds timeout);

    struct Reply {
        nlohmann::json message;               // {"id", "result"} or {"id", "refused"}
        std::vector<nlohmann::json> progress;  // every {"completed", "total"} before it
        bool refused() const { return message.contains("refused"); }
        const nlohmann::json& result() const { return message.at("result"); }
    };
    // Sends {"id": next, "op": op, arguments...} and waits for its answer.
    // Nothing, with an error, when the connection ended or `timeout` passed.
    std::optional<Reply> call(const std::string& op, const nlohmann::json& arguments,
                              std::chrono::milliseconds timeout, Error* error = nullptr);
    // Sends a request that has no answer.
    bool post(const std::string& op, const nlohmann::json& arguments);

    std::int64_t nextId() const { return nextId_; }

private:
    int fd_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> pending_;
    std::int64_t nextId_ = 1;
};

}  // namespace nuv::finderext
