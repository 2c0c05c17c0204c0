#pragma once

// The browsers' native-messaging wire: each frame is a 4-byte length in the
// machine's byte order followed by that many bytes of UTF-8 JSON, in both
// directions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv {

// The largest frame either side sends (the browsers' own limit for what a
// host sends; the host applies it to what it reads too).
inline constexpr std::size_t kNativeMessageMaximumLength = 1024 * 1024;

// Cuts a byte stream into frames. Bytes are fed as they arrive, in pieces of
// any size.
class NativeFrameReader {
public:
    enum class State {
        Boundary,  // every byte fed belongs to a whole frame
        InFrame,   // a frame has begun and is not whole yet
        Broken,    // a length above the limit: nothing more is read
    };

    // Takes `bytes` and appends every frame they complete to `frames`.
    // Returns the state after them; once Broken, it stays so.
    State feed(std::string_view bytes, std::vector<std::string>& frames);
    State state() const { return state_; }
    // The length that broke the stream.
    std::uint64_t brokenLength() const { return brokenLength_; }

private:
    std::string pending_;
    State state_ = State::Boundary;
    std::uint64_t brokenLength_ = 0;
};

// The length prefix and the payload, ready to write.
std::string encodeNativeFrame(std::string_view payload);

// One frame from the browser, decoded.
struct NativeInboundMessage {
    nlohmann::json id;        // an integer
    std::string command;      // "message", "toolbarItemClicked", or another text
    std::optional<std::string> name;
    std::optional<std::string> location;
    nlohmann::json userInfo;  // an object, or null when absent or not an object
};

// Reads a frame's payload. Nothing when it is not a JSON object with an
// integer "id". A "command" that is not a text counts as empty (unknown);
// "name" and "location" count only as texts.
std::optional<NativeInboundMessage> decodeNativeMessage(std::string_view payload);

// The answer frames' payloads: the page's reply, or the id alone.
std::string nativeReplyPayload(const nlohmann::json& id, const std::string& name, const std::string& detail);
std::string nativeEmptyPayload(const nlohmann::json& id);

}  // namespace nuv
