/*
 * Writes and reads the control records' fixed-width time text by hand with fmt and std::chrono,
 * not locale-aware formatting, so every process writes ASCII digits and accepts only that exact
 * shape. Parsing moves one cursor through the text with readDigits and expect, and each of them
 * moves it only when it succeeds.
 */
#include "Lirvane/ControlTimestamp.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace nuv {
namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `at`.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

std::string formatControlTimestamp(system_clock::time_point time) {
    // floor rather than a cast, so a moment before the epoch rounds down to the earlier second.
    const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(time));
    ::tzset();  // localtime_r alone does not see a changed TZ
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return {};
    const long offset = local.tm_gmtoff;
    // tm_gmtoff is seconds east of UTC. An offset of -19800 gives 330 minutes and the text
    // "-0530".
    const long minutes = std::labs(offset) / 60;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::optional<system_clock::time_point> parseControlTimestamp(std::string_view text) {
    std::size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
    // The year has four digits or more.
    std::size_t yearDigits = 0;
    while (at + yearDigits < text.size() && text[at + yearDigits] >= '0' &&
           text[at + yearDigits] <= '9')
        ++yearDigits;
    // Four to six digits keep the year within an int, and years past 32767 then fail date.ok().
    if (yearDigits < 4 || yearDigits > 6 || !readDigits(text, at, yearDigits, y)) return std::nullopt;
    if (!expect(text, at, '-') || !readDigits(text, at, 2, mo) || !expect(text, at, '-') ||
        !readDigits(text, at, 2, d) || !expect(text, at, ' ') || !readDigits(text, at, 2, h) ||
        !expect(text, at, ':') || !readDigits(text, at, 2, mi) || !expect(text, at, ':') ||
        !readDigits(text, at, 2, s) || !expect(text, at, ' '))
        return std::nullopt;
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    if (!readDigits(text, at, 2, oh)) return std::nullopt;
    (void)expect(text, at, ':');  // "+01:00" reads like "+0100"
    // The cursor must be at the end, which refuses any trailing text.
    if (!readDigits(text, at, 2, om) || at != text.size()) return std::nullopt;

    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // date.ok() refuses a day past its month's end. Seconds above 59 are refused too, so a leap
    // second's 60 fails.
    if (!date.ok() || h > 23 || mi > 59 || s > 59 || oh > 23 || om > 59) return std::nullopt;
    const auto offset = sign * (hours(oh) + minutes(om));
    // The offset is subtracted to reach UTC: "14:07:09 +0100" gives 13:07:09 UTC. The sign covers
    // the minutes as well, so "-0530" adds five and a half hours.
    return system_clock::time_point(sys_days(date) + hours(h) + minutes(mi) + seconds(s) - offset);
}

}  // namespace nuv
