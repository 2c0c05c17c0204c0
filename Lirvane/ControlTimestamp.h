#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The control record's time text "yyyy-MM-dd HH:mm:ss Z", e.g.
// "2026-03-05 14:07:09 +0100": whole seconds, in the local time zone with its
// offset, always with ASCII digits and the Gregorian calendar whatever the
// locale, so that every process reads what another one wrote.
std::string formatControlTimestamp(std::chrono::system_clock::time_point time);

// The moment a time text stands for (its own offset decides, not the reader's
// zone); nothing when the text is not of that form or names no real date.
std::optional<std::chrono::system_clock::time_point> parseControlTimestamp(std::string_view text);

}  // namespace nuv
