/*
 * Defines the socket's wire format: length-prefixed frames, the fixed table of operations with
 * their argument shapes and connection roles, and the JSON answers. A stream of bytes goes through
 * FrameReader::feed into whole frame bodies. decodeRequest parses each body, looks up its
 * operation in the table and checks the caller's role and the arguments, then returns a Request or
 * a refusal. encodeFrame prefixes each outgoing result, refusal or progress message with its
 * length. operationIsUnanswered reads the same table's flag, so the table is the one place an
 * operation's shape is defined.
 */
#include "TessaroFinderSyncExtension/ExtensionWire.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/OutsideJson.h"
#include "platform/Error.h"

namespace nuv::finderext {
namespace {

using Json = nlohmann::json;

// How one argument's JSON value is checked: a string, an array of strings, a non-negative integer,
// or a bounded finite number of seconds.
enum class Argument { Text, TextList, Count, Seconds };

struct ArgumentShape {
    const char* name;
    Argument kind;
};

// One row of the operation table: `arguments` has room for two, and only the first `argumentCount`
// are checked. `unanswered` marks operations that get no reply.
struct OperationShape {
    const char* op;
    ConnectionRole role;
    std::array<ArgumentShape, 2> arguments;
    std::size_t argumentCount;
    bool unanswered;
};

// Fills unused argument slots; it is never read, because `argumentCount` stops the check loop
// before it.
constexpr ArgumentShape kNone{"", Argument::Text};

// Principal rows are the ones allowed before `connect`, Protocol rows the ones allowed after. Here
// only setEnvironmentType and documentIsInUseWithTimeout are marked unanswered.
const OperationShape kOperations[] = {
    {kSupportedServiceNamesOp, ConnectionRole::Principal, {{{"item", Argument::Text}, kNone}}, 1, false},
    {kMakeListenerEndpointOp, ConnectionRole::Principal,
     {{{"serviceName", Argument::Text}, {"item", Argument::Text}}}, 2, false},
    {kValuesForAttributesOp, ConnectionRole::Principal,
     {{{"item", Argument::Text}, {"keys", Argument::TextList}}}, 2, false},
    {kConnectOp, ConnectionRole::Principal, {{{"endpoint", Argument::Text}, kNone}}, 1, false},
    {kFetchVersionAndCapabilitiesOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
    {kSetEnvironmentTypeOp, ConnectionRole::Protocol, {{{"type", Argument::Count}, kNone}}, 1, true},
    {kFetchCollaborationTokenOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
    {kFetchLatestRevisionOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
    {kRefreshSharingStateOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
    {kFetchPrivacyStateOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
    {kDocumentIsInUseOp, ConnectionRole::Protocol, {{{"timeout", Argument::Seconds}, kNone}}, 1, true},
    {kFetchFileProviderIdentifierOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
    {kFetchURLForSharingFileOp, ConnectionRole::Protocol, {{kNone, kNone}}, 0, false},
};

// A linear search by exact name; a name not in the table yields null, which callers treat as an
// unknown or answered operation.
const OperationShape* findOperation(std::string_view op) {
    for (const auto& shape : kOperations)
        if (op == shape.op) return &shape;
    return nullptr;
}

// Empty when the value fits; else why not.
std::string checkArgument(const Json& message, const ArgumentShape& shape) {
    // The name is copied into a std::string so that it can be looked up in the JSON object and
    // joined into refusal texts.
    const std::string name = shape.name;
    const auto found = message.find(name);
    if (found == message.end()) return "missing argument \"" + name + "\"";
    const Json& value = *found;
    switch (shape.kind) {
    case Argument::Text:
        if (!value.is_string()) return "argument \"" + name + "\" is not a string";
        return {};
    case Argument::TextList:
        if (!value.is_array()) return "argument \"" + name + "\" is not a list of strings";
        // An empty array passes, since there is no element to refuse.
        for (const auto& element : value)
            if (!element.is_string()) return "argument \"" + name + "\" is not a list of strings";
        return {};
    case Argument::Count:
        // An unsigned integer that the date arithmetic of the protocol object
        // can hold: a negative, fractional or huge value is refused.
        if (value.is_number_unsigned()) return {};
        // A value the JSON library stored as signed passes only when it is zero or more, so -1 is
        // refused; 3.5 is neither kind of integer and is refused too.
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return {};
        return "argument \"" + name + "\" is not a non-negative integer";
    case Argument::Seconds: {
        if (!value.is_number()) return "argument \"" + name + "\" is not a number";
        // Any JSON number, integer or fractional, is read as a double: 0.5 and 86400 pass, while
        // 86400.1, -1 and NaN are refused.
        const double seconds = value.get<double>();
        if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaximumInUseTimeout)
            return "argument \"" + name + "\" is not between 0 and 86400 seconds";
        return {};
    }
    }
    return "bad argument";
}

}  // namespace

// Reports its error through `error`, which the header's default leaves null.
std::optional<std::filesystem::path> socketPath(Error* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        Error::report(error, Error("NuvEditFinderExtension", 1,
                                   "XDG_RUNTIME_DIR is not set: there is no private folder for the socket"));
        return std::nullopt;
    }
    std::filesystem::path folder(runtime);
    // A relative value would make the socket's place depend on the working directory, so it is
    // refused.
    if (!folder.is_absolute()) {
        Error::report(error, Error("NuvEditFinderExtension", 1,
                                   "XDG_RUNTIME_DIR is not an absolute path: " + folder.string()));
        return std::nullopt;
    }
    // For example, "/run/user/1000" gives "/run/user/1000/Nuv/" followed by the socket file name.
    return folder / kSocketFolderName / kSocketFileName;
}

// Bytes may arrive in any pieces: whatever does not yet complete a frame stays in `buffer_` until
// the next call. Once the reader has failed, every call returns false and adds nothing.
bool FrameReader::feed(std::string_view bytes, std::vector<std::string>& frames) {
    if (failed_) return false;
    buffer_.append(bytes.data(), bytes.size());
    std::size_t offset = 0;
    // `offset` walks over the frames already copied out, so the consumed bytes are erased only
    // once, after the loop.
    while (buffer_.size() - offset >= 4) {
        const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + offset);
        // The four header bytes are read as big-endian: 00 00 01 02 gives 258, so the frame's body
        // is the next 258 bytes.
        const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                     (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
        // A zero or oversized length leaves no way to find the next frame, so the buffer is
        // released and the reader stays failed.
        if (length == 0 || length > kMaximumFrameLength) {
            failed_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
            return false;
        }
        // The body is not all here yet; its header stays in the buffer and is read again on the
        // next call.
        if (buffer_.size() - offset - 4 < length) break;
        frames.emplace_back(buffer_, offset + 4, length);
        offset += 4 + length;
    }
    buffer_.erase(0, offset);
    return true;
}

std::string encodeFrame(const Json& message) {
    // Text that is not valid UTF-8 is replaced rather than throwing, so any message can be framed.
    std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string frame;
    frame.reserve(body.size() + 4);
    // The body length is written as four big-endian bytes, the same order FrameReader::feed reads.
    const auto length = static_cast<std::uint32_t>(body.size());
    frame.push_back(static_cast<char>((length >> 24) & 0xFF));
    frame.push_back(static_cast<char>((length >> 16) & 0xFF));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
    frame += body;
    return frame;
}

DecodedFrame decodeRequest(std::string_view frame, ConnectionRole role) {
    DecodedFrame decoded;
    // Parsing is limited to kMaximumJsonNesting levels; a null result covers both bad JSON and
    // JSON that is nested too deeply.
    std::optional<Json> parsed = parseOutsideJson(frame, kMaximumJsonNesting);
    if (!parsed || !parsed->is_object()) {
        decoded.outcome = DecodedFrame::Outcome::RefusedClosing;
        decoded.refusal = parsed ? "the message is not a JSON object"
                                 : "the message is not UTF-8 JSON nested at most 16 levels";
        return decoded;
    }
    Json& message = *parsed;
    // From here on the frame was one object, so each refusal below keeps the connection open.
    decoded.outcome = DecodedFrame::Outcome::Refused;

    const auto id = message.find("id");
    // The id is read before op, so later refusals can carry it. An unsigned value above the int64
    // maximum is refused because it would not fit `decoded.id`.
    if (id == message.end() || !(id->is_number_integer() || id->is_number_unsigned()) ||
        (id->is_number_unsigned() &&
         id->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        decoded.refusal = "missing or non-integer \"id\"";
        return decoded;
    }
    decoded.id = id->get<std::int64_t>();

    const auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
        decoded.refusal = "missing or non-string \"op\"";
        return decoded;
    }
    const std::string name = op->get<std::string>();
    const OperationShape* shape = findOperation(name);
    if (!shape) {
        decoded.refusal = "unknown operation";
        return decoded;
    }
    // A Principal connection asking for a Protocol operation is told it is not connected, and a
    // Protocol connection asking for a Principal one is told it already is.
    if (shape->role != role) {
        decoded.refusal = role == ConnectionRole::Principal ? "not connected to an endpoint"
                                                            : "connected to an endpoint";
        return decoded;
    }
    // Arguments are checked in table order, and the first problem found is the only one reported.
    for (std::size_t i = 0; i < shape->argumentCount; ++i) {
        std::string problem = checkArgument(message, shape->arguments[i]);
        if (!problem.empty()) {
            decoded.refusal = std::move(problem);
            return decoded;
        }
    }
    decoded.outcome = DecodedFrame::Outcome::Request;
    decoded.request.id = *decoded.id;
    decoded.request.op = name;
    // The whole object is moved in, extra fields included, so handlers read their arguments from
    // it.
    decoded.request.message = std::move(message);
    return decoded;
}

// An unknown name counts as answered.
bool operationIsUnanswered(std::string_view op) {
    const OperationShape* shape = findOperation(op);
    return shape && shape->unanswered;
}

Json resultMessage(std::int64_t id, Json result) { return Json{{"id", id}, {"result", std::move(result)}}; }

Json refusalMessage(std::optional<std::int64_t> id, std::string_view reason) {
    Json message;
    // A frame refused before an id was read is answered with "id": null.
    message["id"] = id ? Json(*id) : Json(nullptr);
    message["refused"] = std::string(reason);
    return message;
}

Json progressMessage(std::int64_t id, std::int64_t completed, std::int64_t total) {
    return Json{{"id", id}, {"progress", {{"completed", completed}, {"total", total}}}};
}

}  // namespace nuv::finderext
