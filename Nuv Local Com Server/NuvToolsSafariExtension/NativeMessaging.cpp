/*
 * Implements native-messaging framing and message shapes. NativeFrameReader buffers incoming bytes
 * and cuts off each whole length-prefixed frame, keeping the bytes of an unfinished frame in
 * pending_ across calls. encodeNativeFrame builds the outgoing prefix. The decode and payload
 * functions map frame JSON to a NativeInboundMessage and build the reply objects.
 */
#include "Nuv Local Com Server/NuvToolsSafariExtension/NativeMessaging.h"

#include <cstring>

#include "common/OutsideJson.h"

namespace nuv {

NativeFrameReader::State NativeFrameReader::feed(std::string_view bytes, std::vector<std::string>& frames) {
    if (state_ == State::Broken) return state_;
    pending_.append(bytes);
    std::size_t at = 0;
    // Each pass needs a whole 4-byte prefix; if fewer bytes are left, they wait in pending_ for
    // the next feed.
    while (pending_.size() - at >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, pending_.data() + at, sizeof length);
        // The length is checked before waiting for the body, so an oversized prefix breaks the
        // stream at once instead of buffering toward it. The bytes still pending are dropped.
        if (length > kNativeMessageMaximumLength) {
            state_ = State::Broken;
            brokenLength_ = length;
            pending_.clear();
            return state_;
        }
        // Stops on an incomplete body. For example, if 4+10 bytes remain but the prefix says 20,
        // the loop stops with at still pointing at that prefix.
        if (pending_.size() - at - sizeof length < length) break;
        frames.emplace_back(pending_, at + sizeof length, length);
        at += sizeof length + length;
    }
    // Consumed bytes are erased once, after the loop, rather than once per frame.
    pending_.erase(0, at);
    state_ = pending_.empty() ? State::Boundary : State::InFrame;
    return state_;
}

std::string encodeNativeFrame(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame(sizeof length, '\0');
    // The prefix is copied in host byte order, the same order the reader's memcpy expects.
    std::memcpy(frame.data(), &length, sizeof length);
    frame.append(payload);
    return frame;
}

std::optional<NativeInboundMessage> decodeNativeMessage(std::string_view payload) {
    std::optional<nlohmann::json> parsed = parseOutsideJson(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto id = parsed->find("id");
    if (id == parsed->end() || !id->is_number_integer()) return std::nullopt;
    NativeInboundMessage message;
    message.id = *id;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto value = parsed->find(key);
        if (value == parsed->end() || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };
    message.command = text("command").value_or("");
    message.name = text("name");
    message.location = text("location");
    if (const auto userInfo = parsed->find("userInfo"); userInfo != parsed->end() && userInfo->is_object())
        message.userInfo = std::move(*userInfo);
    return message;
}

std::string nativeReplyPayload(const nlohmann::json& id, const std::string& name, const std::string& detail) {
    // `detail` is valid UTF-8 (the handler writes it); `id` is an integer.
    nlohmann::json frame = {{"id", id}, {"reply", {{"name", name}, {"userInfo", {{"detail", detail}}}}}};
    // error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing.
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string nativeEmptyPayload(const nlohmann::json& id) { return nlohmann::json{{"id", id}}.dump(); }

}  // namespace nuv
