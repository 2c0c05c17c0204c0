/*
 * Turns SmartCardError values into names, writes Response objects as JSON text, and reads request
 * text under a nesting limit. responseToJSON pretty-prints with a two-space indent and then
 * escapes each slash. If writing fails, it logs the failure and returns the empty text.
 * parseJsonWithDepthLimit first runs a SAX pass with DepthCheck that counts nesting and builds
 * nothing. It builds the value with an ordinary parse only after the text passes that first pass.
 */
#include "Lirvane/SmartCard/Responses.h"

#include "Lirvane/SmartCard/SmartCardLogger.h"

namespace nuv {

// The fallback after the switch covers a value cast into the enum outside its named members, which
// no case matches.
const char* errorDescription(SmartCardError error) {
    switch (error) {
    case SmartCardError::unknownError: return "UnknownError";
    case SmartCardError::userCanceled: return "UserCanceled";
    case SmartCardError::identityNotFound: return "IdentityNotFound";
    case SmartCardError::keyNotFound: return "KeyNotFound";
    case SmartCardError::algorithmNotSupported: return "AlgorithmNotSupported";
    case SmartCardError::invalidHash: return "InvalidHash";
    case SmartCardError::parsingError: return "ParsingError";
    case SmartCardError::unknownCommand: return "UnknownCommand";
    }
    return "UnknownError";
}

std::string NuvSmartCardUtils::responseToJSON(const Response& response) {
    SC_LOG_DEBUG("NuvSmartCardUtils: Converting response to JSON");
    std::string written;
    try {
        // Objects keep their keys sorted; a text that is not UTF-8 fails.
        written = response.toJSON().dump(2);
    } catch (const std::exception& e) {
        SC_LOG_ERROR("NuvSmartCardUtils: Error encoding JSON: {}", e.what());
        SC_LOG_ERROR("NuvSmartCardUtils: Returning empty string due to encoding failure");
        return {};
    }
    // A "/" stands only inside strings, and is written escaped there.
    std::string escaped;
    // Room for one escape per eight characters avoids most regrowth; a text with more slashes just
    // grows the string.
    escaped.reserve(written.size() + written.size() / 8);
    for (char c : written) {
        // For example, dump writes "a/b" and this loop turns it into "a\/b".
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    SC_LOG_DEBUG("NuvSmartCardUtils: Successfully converted response to JSON");
    return escaped;
}

namespace {

// Counts nesting while the parser reads, and stops it past the limit.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Depth counts open arrays and objects. Opening the 65th nested one returns false, which stops
    // the parser and leaves depth_ above the limit. Exactly 64 levels is accepted.
    bool start_object(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
    bool key(string_t&) override { return true; }
    // Closing lowers the count; it is reached only for containers that opened within the limit.
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }
    // True only when depth caused the stop, since a syntax error stops the parser with depth_ at
    // most the limit.
    bool tooDeep() const { return depth_ > kMaxJsonDepth; }
    const std::string& error() const { return error_; }

private:
    int depth_ = 0;
    std::string error_;
};

}  // namespace

nlohmann::json parseJsonWithDepthLimit(std::string_view text) {
    DepthCheck check;
    // A false result means the text was either too deep or not valid JSON.
    if (!nlohmann::json::sax_parse(text, &check)) {
        if (check.tooDeep())
            throw nlohmann::json::other_error::create(
                501, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
        // Parsing again reproduces the syntax error, so the caller gets the library's own
        // parse_error exception.
        return nlohmann::json::parse(text);  // throws with the reader's own description
    }
    // The SAX pass built nothing, so a valid text is parsed a second time into a value.
    return nlohmann::json::parse(text);
}

}  // namespace nuv
