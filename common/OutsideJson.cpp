/*
 * Parses JSON text from outside the program with a nesting limit enforced during the read, and
 * writes JSON back out, turning every failure into an empty optional. parseOutsideJson drives the
 * library's SAX reader through DepthLimitedSax, which passes each event to the library's own tree
 * builder but counts open arrays and objects and stops the read at the first one beyond the limit.
 * The caller then checks the read's result, the handler's flags and the tree. writeJson wraps dump
 * so that its exceptions become nothing.
 */
#include "common/OutsideJson.h"

#include <string>

namespace nuv {
namespace {

using Json = nlohmann::json;

// Builds the tree like the library's own reader, and stops the read at the
// first array or object that opens past the limit.
class DepthLimitedSax {
public:
    DepthLimitedSax(Json& result, std::size_t maximumDepth)
        : builder_(result, /*allow_exceptions=*/false), maximumDepth_(maximumDepth) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    // open() runs first, so a container past the limit is never started in the tree; returning
    // false stops the reader at once, which is why the depth it raised is never lowered again.
    bool start_object(std::size_t size) { return open() && builder_.start_object(size); }
    bool key(Json::string_t& value) { return builder_.key(value); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t size) { return open() && builder_.start_array(size); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        failed_ = true;
        return builder_.parse_error(position, token, e);
    }

    bool failed() const { return failed_ || tooDeep_; }

private:
    bool open() {
        // The depth counts the containers open now, the outermost being 1. With a limit of 64, the
        // 65th nested opening raises it to 65 and fails; with a limit of 0 only a bare scalar can
        // be read.
        if (++depth_ > maximumDepth_) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::size_t maximumDepth_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
    bool failed_ = false;
};

}  // namespace

std::optional<nlohmann::json> parseOutsideJson(std::string_view text, std::size_t maximumDepth) {
    // The reader takes a NUL byte for the end of the input, which would let
    // trailing bytes through; JSON has no raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Json result;
    DepthLimitedSax sax(result, maximumDepth);
    bool complete = false;
    try {
        // Strict mode makes bytes left after the value a parse error, which reaches parse_error
        // and fails the read.
        complete = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A stop by the depth check and a syntax error both leave a partly built tree in result, so
    // every sign of failure is checked before it is returned.
    if (!complete || sax.failed() || result.is_discarded()) return std::nullopt;
    return result;
}

std::optional<std::string> writeJson(const nlohmann::json& value, int indent) {
    try {
        // dump throws on strings that are not valid UTF-8, since its default error handling is
        // strict; that exception becomes nothing.
        return value.dump(indent);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace nuv
