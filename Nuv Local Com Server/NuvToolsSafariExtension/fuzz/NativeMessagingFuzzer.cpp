// libFuzzer target: the host's reading of the browser's byte stream. The
// first byte sets how the rest is cut into reads; the frames are decoded as
// the host does, and a page message's properties become a query as the
// handler builds it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Nuv Local Com Server/NuvToolsSafariExtension/NativeMessaging.h"
#include "Nuv Local Com Server/NuvToolsSafariExtension/SafariExtensionHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    nuv::NativeFrameReader reader;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        if (reader.feed(stream.substr(at, chunk), frames) == nuv::NativeFrameReader::State::Broken) break;
    }
    for (const std::string& frame : frames) {
        if (frame.size() > nuv::kNativeMessageMaximumLength) std::abort();
        const auto message = nuv::decodeNativeMessage(frame);
        if (!message) continue;
        if (!message->id.is_number_integer()) std::abort();
        if (!message->userInfo.is_null() && !message->userInfo.is_object()) std::abort();
        if (message->userInfo.is_object()) {
            const auto properties = message->userInfo.find("properties");
            if (properties != message->userInfo.end()) {
                const std::string query =
                    nuv::SafariExtensionHandler::escapeQueryBytes(nuv::SafariExtensionHandler::parseProperties(*properties));
                for (const char c : query) {
                    const auto byte = static_cast<unsigned char>(c);
                    if (byte <= 0x20 || byte >= 0x7F) std::abort();
                }
            }
        }
        const std::string reply = nuv::nativeReplyPayload(message->id, "getResult", message->command);
        if (!nuv::decodeNativeMessage(reply)) std::abort();
    }
    return 0;
}
