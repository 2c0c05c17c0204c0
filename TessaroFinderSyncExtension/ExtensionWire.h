#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv {
struct Error;
}

namespace nuv::finderext {

// The socket's name in the runtime folder, and its folder.
inline constexpr const char* kSocketFolderName = "Nuv";
inline constexpr const char* kSocketFileName = "com.Nuv.Nuv-Edit.NuvEditFinderExtension.sock";

// `$XDG_RUNTIME_DIR/Nuv/<socket>`; nothing, with a reason, when
// XDG_RUNTIME_DIR is unset, empty or not absolute.
std::optional<std::filesystem::path> socketPath(Error* error = nullptr);


// The extension's socket speaks frames: a 4-byte big-endian length, then
// 1 to kMaximumFrameLength bytes of one UTF-8 JSON object.
//
// Requests: {"id": integer, "op": name, then its arguments}.
// Answers:  {"id", "result": {...}} or {"id", "refused": reason}; work that
//           reports progress also sends {"id", "progress": {"completed", "total"}}.
inline constexpr std::size_t kMaximumFrameLength = 1048576;
inline constexpr std::size_t kMaximumJsonNesting = 16;

// Splits a byte stream into frames. A length of 0 or past the maximum makes
// the reader fail for good; the frame's bytes are never read.
class FrameReader {
public:
    // Takes the next bytes and appends every frame they complete to `frames`.
    // False once a frame's length was bad.
    bool feed(std::string_view bytes, std::vector<std::string>& frames);
    // True while the bytes of an unfinished frame (or its length) wait.
    bool partial() const { return !buffer_.empty(); }
    bool failed() const { return failed_; }

private:
    std::string buffer_;
    bool failed_ = false;
};

// The frame of one JSON object; replaces text that is not valid UTF-8.
std::string encodeFrame(const nlohmann::json& message);

// Which operations a connection may ask for: the principal class's before
// `connect`, the collaboration protocol's after it.
enum class ConnectionRole { Principal, Protocol };

// Every operation name the socket knows.
inline constexpr const char* kSupportedServiceNamesOp = "supportedServiceNamesForItemWithURL";
inline constexpr const char* kMakeListenerEndpointOp = "makeListenerEndpointForServiceName";
inline constexpr const char* kValuesForAttributesOp = "valuesForAttributes";
inline constexpr const char* kConnectOp = "connect";
inline constexpr const char* kFetchVersionAndCapabilitiesOp = "fetchVersionAndCapabilitiesWithCompletionHandler";
inline constexpr const char* kSetEnvironmentTypeOp = "setEnvironmentType";
inline constexpr const char* kFetchCollaborationTokenOp = "fetchCollaborationTokenWithCompletionHandler";
inline constexpr const char* kFetchLatestRevisionOp = "fetchLatestRevisionWithCompletionHandler";
inline constexpr const char* kRefreshSharingStateOp = "refreshSharingStateWithCompletionHandler";
inline constexpr const char* kFetchPrivacyStateOp = "fetchPrivacyStateWithCompletionHandler";
inline constexpr const char* kDocumentIsInUseOp = "documentIsInUseWithTimeout";
inline constexpr const char* kFetchFileProviderIdentifierOp = "fetchFileProviderIdentifierWithCompletionHandler";
inline constexpr const char* kFetchURLForSharingFileOp = "fetchURLForSharingFileWithCompletionHandler";

// The longest time-out `documentIsInUseWithTimeout` takes: one day.
inline constexpr double kMaximumInUseTimeout = 86400.0;

// A request whose id, op and arguments were checked: every argument the
// operation needs is there with its JSON type, and the operation is one the
// connection's role allows.
struct Request {
    std::int64_t id = 0;
    std::string op;
    nlohmann::json message;  // the whole object, arguments included
};

struct DecodedFrame {
    enum class Outcome {
        Request,         // `request` holds it
        Refused,         // answer `refusal` (with `id` when one was read) and keep the connection
        RefusedClosing,  // answer `refusal`, then close: the frame was not one JSON object
    };
    Outcome outcome = Outcome::RefusedClosing;
    Request request;
    std::optional<std::int64_t> id;
    std::string refusal;
};

DecodedFrame decodeRequest(std::string_view frame, ConnectionRole role);

// True for operations that never answer (they get no reply at all).
bool operationIsUnanswered(std::string_view op);

// The two answers and the progress message.
nlohmann::json resultMessage(std::int64_t id, nlohmann::json result);
nlohmann::json refusalMessage(std::optional<std::int64_t> id, std::string_view reason);
nlohmann::json progressMessage(std::int64_t id, std::int64_t completed, std::int64_t total);

}  // namespace nuv::finderext
