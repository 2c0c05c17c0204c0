// The socket's reader of frames and requests, fed arbitrary bytes: split
// at a point the input chooses, every frame decoded for both roles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "TessaroFinderSyncExtension/ExtensionWire.h"

using namespace nuv::finderext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    FrameReader reader;
    std::vector<std::string> frames;
    if (reader.feed(bytes.substr(0, split), frames)) reader.feed(bytes.substr(split), frames);
    for (const auto& frame : frames)
        if (frame.empty() || frame.size() > kMaximumFrameLength) std::abort();
    // The body alone, as if it had come in a frame.
    frames.emplace_back(bytes);
    for (const auto& frame : frames) {
        for (auto role : {ConnectionRole::Principal, ConnectionRole::Protocol}) {
            DecodedFrame decoded = decodeRequest(frame, role);
            if (decoded.outcome == DecodedFrame::Outcome::Request) {
                // A request the decoder lets through names an operation of the role.
                if (!decoded.request.message.is_object() || decoded.request.op.empty()) std::abort();
                (void)operationIsUnanswered(decoded.request.op);
                (void)encodeFrame(resultMessage(decoded.request.id, decoded.request.message));
            } else {
                (void)encodeFrame(refusalMessage(decoded.id, decoded.refusal));
            }
        }
    }
    return 0;
}
