#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// The request keys whose text values are logged masked: every character but
// the last four becomes "*".
const std::vector<std::string>& intakeMaskedKeys();

// A request's raw text (one that did not decode) with the value of each
// masked key masked wherever the text holds the quoted key followed by a
// colon and a quoted value. Nothing when the text cannot be read that way:
// it is not UTF-8, a masked key's name appears anywhere else, or its value is
// not a complete quoted text.
std::optional<std::string> maskedRawRequestText(std::string_view text);

// What the log shows of a raw request text: the masked text, or its length
// alone.
std::string loggableRawRequestText(std::string_view text);

}  // namespace nuv
