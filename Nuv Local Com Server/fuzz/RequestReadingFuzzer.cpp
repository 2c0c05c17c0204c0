// libFuzzer target: reading requests as the server does. The bytes are one
// connection's input: each request's header is parsed first with the
// server's limits and judged by its rules, then its body is read; the query
// and the body go through the server's query and JSON readers.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "Nuv Local Com Server/NUVQueryParameters.h"
#include "common/OutsideJson.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;  // as HTTPServer::Limits

// Feeds `parser` from `buffer` until `done` holds; false when the parser
// fails or the input runs out first.
template <class Parser, class Done>
bool feed(Parser& parser, beast::flat_buffer& buffer, Done done) {
    while (!done()) {
        if (buffer.size() == 0) return false;
        beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) {
            if (used == 0) return false;
            continue;
        }
        if (ec) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    beast::flat_buffer buffer;
    auto space = buffer.prepare(size);
    if (size > 0) std::memcpy(space.data(), data, size);
    buffer.commit(size);

    for (int requests = 0; requests < 8 && buffer.size() > 0; ++requests) {
        http::request_parser<http::empty_body> header;
        header.header_limit(kHeaderLimit);
        header.body_limit(std::numeric_limits<std::uint64_t>::max());
        header.eager(false);
        if (!feed(header, buffer, [&] { return header.is_header_done(); })) break;

        const auto& head = header.get();
        const std::string method(head.method_string());
        const std::string target(head.target());
        const auto declared = header.content_length();
        const std::optional<std::uint64_t> length =
            declared ? std::optional<std::uint64_t>(*declared) : std::nullopt;
        if (nuv::NUVHTTPConnection::answerForHeader(method, target, length, header.chunked())) break;

        std::string body;
        if (!header.is_done()) {
            http::request_parser<http::string_body> reader(std::move(header));
            reader.body_limit(nuv::kMaximumRequestBodyLength);
            if (!feed(reader, buffer, [&] { return reader.is_done(); })) break;
            body = reader.get().body();
        }
        (void)nuv::targetPath(target);
        for (const auto& [key, value] : nuv::parseQueryParameters(target)) (void)value;
        const std::string cut = body.substr(0, body.find('&'));
        if (auto json = nuv::parseOutsideJson(cut)) (void)nuv::writeJson(*json, 2);
    }
    return 0;
}
