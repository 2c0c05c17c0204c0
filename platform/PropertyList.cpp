/*
 * Converts between plist::Value trees and libplist nodes and implements Value's converting reads.
 * parse and readFile feed bytes to plist_from_memory and then map the node tree through fromNode.
 * toXml maps a Value through toNode and serialises it with xmlOf. writeFileAtomically creates the
 * folders, serialises, and hands the text to replaceFileAtomically. Every libplist read or write
 * runs inside a CLocaleScope. Dates beyond libplist's 32-bit seconds take a detour through the XML
 * date text in both directions.
 */
#include "platform/PropertyList.h"

#include <fcntl.h>
#include <locale.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include "platform/Error.h"
#include "platform/FileIO.h"

namespace nuv::plist {
namespace {

using namespace std::chrono;

// libplist reads reals with the C library's locale-dependent number parsing:
// under a locale whose decimal separator is a comma, "0.5" would read as 0.
// Every call into libplist therefore runs in the "C" locale, switched for the
// calling thread only.
locale_t cLocale() {
    // A function-local static, so it is created once, on first use, and is never freed.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

// uselocale returns the thread's previous locale, which the destructor puts back. Copying is
// deleted so that the restore happens only once.
class CLocaleScope {
public:
    CLocaleScope() : previous_(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

// Lets Node own a libplist tree and free it with plist_free when the Node goes away.
struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Dates are seconds since 2001-01-01 00:00:00 UTC.
constexpr sys_seconds kReferenceDate = sys_days(year(2001) / January / 1);

// Copies exactly the length bytes libplist reports and then frees its buffer. It gives the empty
// text when libplist produced none, which writeFileAtomically treats as a failure.
std::string xmlOf(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    {
        CLocaleScope c;
        plist_to_xml(node, &xml, &length);
    }
    if (!xml) return {};
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// Clamps to one second inside Date's range, so the conversion from seconds to Date::duration
// cannot overflow. A year-30000 date therefore saturates at the latest representable second.
Date saturatingDate(std::int64_t secondsSince1970) {
    constexpr auto maxSeconds = duration_cast<seconds>(Date::duration::max()).count() - 1;
    constexpr auto minSeconds = duration_cast<seconds>(Date::duration::min()).count() + 1;
    secondsSince1970 = std::clamp<std::int64_t>(secondsSince1970, minSeconds, maxSeconds);
    return Date(duration_cast<Date::duration>(seconds(secondsSince1970)));
}

// libplist hands dates over as 32-bit seconds, which covers 1933 to 2069 only,
// but keeps any date internally and in its XML. Dates outside that range go
// through the XML date text ("2100-06-01T12:34:56Z"; libplist writes years
// without padding, e.g. "1-01-01T00:00:00Z").
plist_t dateNodeFromText(sys_seconds time) {
    // floor keeps the time of day non-negative before 1970: one second before the epoch becomes
    // the previous day at 23:59:59.
    const auto midnight = floor<days>(time);
    const year_month_day ymd(midnight);
    const hh_mm_ss hms(time - midnight);
    char xml[160];
    std::snprintf(xml, sizeof xml,
                  "<plist version=\"1.0\"><date>%04d-%02u-%02uT%02d:%02d:%02dZ</date></plist>",
                  int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                  int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
    plist_t node = nullptr;
    CLocaleScope c;
    plist_from_xml(xml, std::uint32_t(std::strlen(xml)), &node);
    // If libplist rejects the text, a date at the reference instant is returned instead, so the
    // caller always gets a node.
    return node ? node : plist_new_date(0, 0);
}

// Handles dates that libplist reports as out of range. It writes the node as XML and reads the six
// fields after "<date>", and gives nothing when either step fails.
std::optional<Date> dateFromNodeText(plist_t node) {
    const std::string xml = xmlOf(node);
    const auto start = xml.find("<date>");
    if (start == std::string::npos) return std::nullopt;
    long long y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(xml.c_str() + start + 6, "%lld-%u-%uT%u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6)
        return std::nullopt;
    // Keeps the year within what chrono::year holds; saturatingDate narrows it further.
    y = std::clamp<long long>(y, -30000, 30000);
    const sys_days date(year(int(y)) / month(mo) / day(d));
    // For "2100-06-01T12:34:56Z" this adds 12*3600 + 34*60 + 56 = 45296 seconds to that day's
    // midnight.
    const auto secs = sys_seconds(date).time_since_epoch().count() + h * 3600LL + mi * 60LL + s;
    return saturatingDate(secs);
}

plist_t dateNode(Date date) {
    // Property-list XML holds whole seconds: a date is written as the second
    // that holds it.
    const auto since1970 = floor<seconds>(date);
    // Any fraction is dropped by the floor: -0.25 s is written as -1 s. Only values that fit an
    // int32 take libplist's own date path.
    const auto since2001 = (since1970 - kReferenceDate).count();
    if (since2001 >= std::numeric_limits<std::int32_t>::min() &&
        since2001 <= std::numeric_limits<std::int32_t>::max())
        return plist_new_date(std::int32_t(since2001), 0);
    return dateNodeFromText(since1970);
}

std::optional<Date> dateValue(plist_t node) {
    std::int32_t secs = 0, usecs = 0;
    plist_get_date_val(node, &secs, &usecs);
    // Out of the 32-bit range libplist gives the lowest value.
    if (secs == std::numeric_limits<std::int32_t>::min()) return dateFromNodeText(node);
    // libplist splits a date into whole seconds toward zero and the magnitude
    // of the fraction (binary lists keep fractions; -0.75 s reads as 0 and
    // 750000, indistinguishable from +0.75 s).
    const auto fraction = microseconds(secs < 0 ? -std::int64_t(usecs) : usecs);
    return Date(duration_cast<Date::duration>(kReferenceDate.time_since_epoch() + seconds(secs) +
                                              fraction));
}

// Builds the tree recursively, appending each child node to its container. A std::map yields the
// dictionary keys in sorted order.
plist_t toNode(const Value& value) {
    switch (value.kind()) {
    case Kind::String:
        return plist_new_string(value.string()->c_str());
    case Kind::Integer:
        // libplist keeps 64-bit integers unsigned and writes those with the
        // top bit set as negative numbers, so two's complement round-trips.
        return plist_new_uint(static_cast<std::uint64_t>(*value.integer()));
    case Kind::Real:
        return plist_new_real(*value.real());
    case Kind::Boolean:
        return plist_new_bool(*value.boolean() ? 1 : 0);
    case Kind::Date:
        return dateNode(*value.date());
    case Kind::Data: {
        const Data& data = *value.data();
        return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Kind::Array: {
        plist_t array = plist_new_array();
        for (const Value& item : *value.array()) plist_array_append_item(array, toNode(item));
        return array;
    }
    case Kind::Dictionary: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : *value.dictionary())
            plist_dict_set_item(dict, key.c_str(), toNode(item));
        return dict;
    }
    }
    // Reached only for a kind outside the enum's cases; the result is an empty string node.
    return plist_new_string("");
}

// Node types with no Value kind give nothing. Inside arrays and dictionaries such items are
// dropped, so only an unknown root makes parse fail.
std::optional<Value> fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return Value(text ? std::string(text, length) : std::string());
    }
    case PLIST_UINT:
    // A UID reads as a plain integer and is written back as one.
    case PLIST_UID: {
        std::uint64_t n = 0;
        if (plist_get_node_type(node) == PLIST_UID)
            plist_get_uid_val(node, &n);
        else
            plist_get_uint_val(node, &n);
        // Reinterprets the unsigned bits, matching toNode: 0xFFFFFFFFFFFFFFFF reads as -1.
        return Value(static_cast<long long>(static_cast<std::int64_t>(n)));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_DATE:
        return dateValue(node);
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        if (!bytes) return Value(Data());
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return Value(Data(begin, begin + length));
    }
    case PLIST_ARRAY: {
        Array array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i)
            if (auto item = fromNode(plist_array_get_item(node, i)))
                array.push_back(std::move(*item));
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dict;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        // Iterates until libplist yields no key. Each key is heap text that is freed here. A
        // repeated key keeps its last value.
        while (iter) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!key) break;
            if (item)
                if (auto v = fromNode(item)) dict.insert_or_assign(std::string(key), std::move(*v));
            std::free(key);
        }
        std::free(iter);
        return Value(std::move(dict));
    }
    default:
        return std::nullopt;
    }
}

Error notAPropertyList(std::string detail) {
    return Error("NSCocoaErrorDomain", 3840,
                 "The data couldn't be read because it isn't in the correct format (" +
                     std::move(detail) + ").");
}

// Skips spaces and the characters from tab through carriage return (tab, newline, vertical tab,
// form feed, return).
std::string_view skipBlanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    return s.substr(i);
}

// Reads an optional sign and then digits, stopping at the first non-digit. "  -12abc" gives -12,
// text with no digits gives 0, and overflow saturates. For example "99999999999999999999" gives
// the int64 maximum, while "-9223372036854775808" still gives the minimum.
std::int64_t leadingInteger(std::string_view s) {
    s = skipBlanks(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Accumulated on the negative side, which holds the lowest value too.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') break;
        const int digit = ch - '0';
        // Tests n*10 - digit < lowest before computing it, so the accumulation itself never
        // overflows.
        if (n < (lowest + digit) / 10) {
            n = lowest;
            break;
        }
        n = n * 10 - digit;
    }
    if (negative) return n;
    return n == lowest ? std::numeric_limits<std::int64_t>::max() : -n;
}

double leadingReal(std::string_view s) {
    s = skipBlanks(s);
    // from_chars takes no "+", so one is dropped, but not before "-". Otherwise "+-1" would read
    // as -1 rather than 0.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: strtod gives infinity or zero.
        const std::string text(s.data(), end);
        // "1e400" reads as infinity here; from_chars leaves d untouched on this error.
        return strtod_l(text.c_str(), nullptr, cLocale());
    }
    return ec == std::errc() ? d : 0.0;
}

// Creates the folder and any missing ancestors, returning 0 or an errno. An existing path of any
// type counts as success, and EEXIST is tolerated when another process created the folder first.
// Recursion stops at the root, whose parent is itself.
int makeFolders(const std::filesystem::path& folder, mode_t mode) {
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (folder.has_relative_path() && folder.parent_path() != folder)
        if (int e = makeFolders(folder.parent_path(), mode)) return e;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
    return 0;
}


}  // namespace

// Text is read after skipping blanks and leading zeros: "007" and "yes" are true, while "0", "no"
// and "-1" are false. Dates, data, arrays and dictionaries read false.
bool Value::toBool() const {
    if (const bool* b = boolean()) return *b;
    if (const std::int64_t* i = integer()) return *i != 0;
    if (const double* d = real()) return *d != 0.0;
    if (const std::string* s = string()) {
        std::string_view t = skipBlanks(*s);
        while (!t.empty() && t[0] == '0') t.remove_prefix(1);
        if (t.empty()) return false;
        const char c = t[0];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

std::int64_t Value::toInteger() const {
    if (const std::int64_t* i = integer()) return *i;
    if (const bool* b = boolean()) return *b ? 1 : 0;
    if (const double* d = real()) {
        if (std::isnan(*d)) return 0;
        // 0x1p63 is 2^63, just above the int64 maximum, so larger values saturate instead of
        // overflowing the cast. Fractions are truncated toward zero, so -2.7 gives -2.
        if (*d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
        if (*d <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*d);
    }
    if (const std::string* s = string()) return leadingInteger(*s);
    return 0;
}

double Value::toReal() const {
    if (const double* d = real()) return *d;
    if (const std::int64_t* i = integer()) return static_cast<double>(*i);
    if (const bool* b = boolean()) return *b ? 1.0 : 0.0;
    if (const std::string* s = string()) return leadingReal(*s);
    return 0.0;
}

std::optional<std::string> Value::toString() const {
    if (const std::string* s = string()) return *s;
    if (const std::int64_t* i = integer()) return std::to_string(*i);
    if (const bool* b = boolean()) return std::string(*b ? "1" : "0");
    if (const double* d = real()) {
        char text[64];
        // to_chars writes the shortest text that reads back exactly: 0.1 gives "0.1".
        const auto result = std::to_chars(text, text + sizeof text, *d);
        return std::string(text, result.ptr);
    }
    return std::nullopt;
}

// The std::less<> comparator lets the map be searched with the view directly, without building a
// std::string.
const Value* find(const Dictionary& dict, std::string_view key) {
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::string toXml(const Value& root) {
    const Node node(toNode(root));
    return xmlOf(static_cast<plist_t>(node.get()));
}

std::optional<Value> parse(std::string_view bytes, Error* error) {
    // libplist does not accept a byte-order mark before the XML declaration.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (bytes.empty()) {
        Error::report(error, notAPropertyList("no data"));
        return std::nullopt;
    }
    // plist_from_memory takes a 32-bit length.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        Error::report(error, notAPropertyList("too large"));
        return std::nullopt;
    }
    plist_t raw = nullptr;
    {
        CLocaleScope c;
        plist_from_memory(bytes.data(), std::uint32_t(bytes.size()), &raw);
    }
    // Node owns the tree even when conversion fails, so it is freed on every path.
    const Node node(raw);
    std::optional<Value> value = raw ? fromNode(raw) : std::nullopt;
    if (!value) Error::report(error, notAPropertyList("not a property list"));
    return value;
}

std::optional<Value> readFile(const std::filesystem::path& path, Error* error) {
    // errno is cleared so that a stale value is not reported. EIO stands in when the stream failed
    // without setting errno.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error::report(error, errnoError("Cannot open " + path.string(), errno ? errno : EIO));
        return std::nullopt;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only bad() marks a read error; reaching the end of the file is expected here.
    if (in.bad()) {
        Error::report(error, errnoError("Cannot read " + path.string(), errno ? errno : EIO));
        return std::nullopt;
    }
    return parse(bytes, error);
}

bool writeFileAtomically(const std::filesystem::path& path, const Value& root, Error* error,
                         unsigned mode) {
    // A bare file name is written in the current folder.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Folders are always created with 0700; only the file itself gets `mode`.
    if (int e = makeFolders(folder, 0700))
        return Error::report(error, errnoError("Cannot create folder " + folder.string(), e));

    const std::string xml = toXml(root);
    // No text means libplist could not write the value: keep the old file
    // rather than replace it by an empty one.
    if (xml.empty())
        return Error::report(error, errnoError("Cannot write a property list to " + path.string(), EINVAL));
    return replaceFileAtomically(path, xml, mode_t(mode), error);
}

}  // namespace nuv::plist
