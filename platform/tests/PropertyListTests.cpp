/*
 * Tests the property list module: converting values to XML text and parsing them back, parsing
 * binary property lists, the converting accessors, atomic file writes and reads, and dictionary
 * lookup. Most cases go through roundTrip, which writes a value with toXml and parses the text
 * again, so a kind that is written and read differently shows up as a mismatch. The file tests
 * each work in a fresh temporary folder that TearDown removes.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/Error.h"

namespace nuv::plist {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Reference instant for the dates below; cases are written as offsets from it.
constexpr sys_seconds kReference = sys_days(year(2001) / January / 1);
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Builds a Date from whole seconds plus an optional offset below a second, for cases with
// fractional times.
Date at(sys_seconds s, microseconds extra = {}) {
    return Date(s) + extra;
}

Value roundTrip(const Value& v) {
    Error error;
    auto parsed = parse(toXml(v), &error);
    EXPECT_TRUE(parsed) << error.description();
    // The marker string equals none of the expected values, so the comparison after a failed parse
    // fails too.
    return parsed.value_or(Value("<parse failed>"));
}

TEST(PropertyListTest, EveryKindRoundTripsThroughXml) {
    const Data bytes = {0x00, 0x01, 0x7f, 0x80, 0xff};
    const struct {
        const char* name;
        Value value;
    } cases[] = {
        {"empty text", ""},
        {"text needing escapes", "<&> \"quoted\" 'single' ]]>"},
        {"non-ASCII text", "Grüße – 日本語 – 🙂"},
        {"blanks and line breaks", "  two\n\tlines \r\n"},
        {"zero", 0},
        {"negative integer", -5},
        {"lowest integer", kMinInt},
        {"highest integer", kMaxInt},
        {"real 0.1", 0.1},
        {"real 1/3", 1.0 / 3.0},
        {"real 1e300", 1e300},
        {"real -2.5", -2.5},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
        {"largest real", std::numeric_limits<double>::max()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"negative infinity", -std::numeric_limits<double>::infinity()},
        {"true", true},
        {"false", false},
        {"date after 2001", at(kReference + seconds(100))},
        {"date before 2001", at(kReference - seconds(31622401))},
        {"date before 1933", at(sys_days(year(1800) / March / 1) + hours(5))},
        {"date after 2069", at(sys_days(year(2100) / June / 1) + seconds(45296))},
        {"empty data", Data()},
        {"data", bytes},
        {"large data", Data(3000, 0xa5)},
        {"empty array", Array()},
        {"empty dictionary", Dictionary()},
        {"nested containers",
         Dictionary{{"list", Array{1, "two", Array{3.5, Dictionary{{"deep", true}}}}},
                    {"key <&> ü", Dictionary{{"", Data{1}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roundTrip(c.value), c.value);
        // Each value is also checked as the one element of an array, so it must survive as a
        // container element as well.
        EXPECT_EQ(roundTrip(Array{c.value}), Value(Array{c.value}));
    }
    // NaN never equals itself, so only its kind is checked.
    EXPECT_TRUE(std::isnan(*roundTrip(std::nan("")).real()));
}

TEST(PropertyListTest, XmlTextOfNegativeIntegersAndDates) {
    EXPECT_NE(toXml(-5).find("<integer>-5</integer>"), std::string::npos);
    // One second before the reference is written in UTC as the last second of 2000.
    EXPECT_NE(toXml(at(kReference - seconds(1))).find("<date>2000-12-31T23:59:59Z</date>"),
              std::string::npos);
    const auto v = parse(
        "<plist version=\"1.0\"><array><integer>-5</integer>"
        "<date>1999-12-31T23:59:59Z</date></array></plist>");
    ASSERT_TRUE(v && v->array());
    EXPECT_EQ(v->array()->at(0), Value(-5));
    // 86399 seconds after the start of 31 December 1999 is 23:59:59 that day.
    EXPECT_EQ(v->array()->at(1), Value(at(sys_days(year(1999) / December / 31) + seconds(86399))));
}

// XML dates hold whole seconds, and the fraction is dropped toward the earlier second, before the
// reference as well: reference minus 1 µs reads back as reference minus 1 s, not as the reference.
TEST(PropertyListTest, XmlDatesKeepTheWholeSecondThatHoldsThem) {
    const struct {
        Date written, read;
    } cases[] = {
        {at(kReference + seconds(100), milliseconds(500)), at(kReference + seconds(100))},
        {at(kReference - seconds(100), milliseconds(250)), at(kReference - seconds(100))},
        {at(kReference, microseconds(-1)), at(kReference - seconds(1))},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.written), Value(c.read));
}

TEST(PropertyListTest, RealsAreReadTheSameUnderAnyLocale) {
    // This locale writes reals with a decimal comma, so reading or writing reals through the
    // thread locale would break the round trip.
    locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0));
    ASSERT_NE(comma, locale_t(0)) << "the de_DE.UTF-8 locale is missing: scripts/install-deps.sh generates it";
    const locale_t previous = uselocale(comma);
    const Value v = roundTrip(Array{0.5, -2.25});
    // The previous locale is restored before the comparison, so the test does not leave this
    // thread in the comma locale.
    uselocale(previous);
    freelocale(comma);
    EXPECT_EQ(v, Value(Array{0.5, -2.25}));
}

TEST(PropertyListTest, ParsesBinaryPropertyLists) {
    // {early: 2001 minus 99.75 s, late: 2001 plus 100.5 s, n: -5, r: 0.1,
    //  s: "é" (UTF-16), d: <01 02>, a: [true]}
    static const char binary[] =
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd7\x01\x03\x05\x07\x09\x0b\x0d\x02\x04\x06\x08\x0a\x0c"
        "\x0e\x55\x65\x61\x72\x6c\x79\x33\xc0\x58\xf0\x00\x00\x00\x00\x00\x54\x6c\x61\x74\x65\x33"
        "\x40\x59\x20\x00\x00\x00\x00\x00\x51\x6e\x13\xff\xff\xff\xff\xff\xff\xff\xfb\x51\x72\x23"
        "\x3f\xb9\x99\x99\x99\x99\x99\x9a\x51\x73\x61\x00\xe9\x51\x64\x42\x01\x02\x51\x61\xa1\x0f"
        "\x09\x08\x17\x1d\x26\x2b\x34\x36\x3f\x41\x4a\x4c\x4f\x51\x54\x56\x58\x00\x00\x00\x00\x00"
        "\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x59";
    Error error;
    // The length is given explicitly because the bytes contain NULs; the minus one drops the NUL
    // that ends the literal.
    const auto v = parse(std::string_view(binary, sizeof binary - 1), &error);
    ASSERT_TRUE(v) << error.description();
    const Value expected(Dictionary{
        {"early", at(kReference - seconds(99), milliseconds(-750))},
        {"late", at(kReference + seconds(100), milliseconds(500))},
        {"n", -5},
        {"r", 0.1},
        {"s", "\xc3\xa9"},
        {"d", Data{1, 2}},
        {"a", Array{true}},
    });
    EXPECT_EQ(*v, expected);
}

TEST(PropertyListTest, BytesThatAreNotAPropertyListAreAnError) {
    // Empty input, plain text, HTML, an unclosed string element, a bare binary header and a
    // non-XML dictionary syntax must all fail.
    for (std::string_view bytes :
         {std::string_view(""), std::string_view("hello"), std::string_view("<html><body/></html>"),
          std::string_view("<plist version=\"1.0\"><string>open</plist>"),
          std::string_view("bplist00"), std::string_view("{a = b;}")}) {
        SCOPED_TRACE(bytes);
        Error error;
        EXPECT_FALSE(parse(bytes, &error));
        // Every failure uses the same error domain and code 3840, with a message.
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
        EXPECT_EQ(error.code, 3840);
        EXPECT_FALSE(error.message.empty());
    }
    // A byte-order mark before the declaration is fine.
    EXPECT_EQ(parse("\xEF\xBB\xBF<?xml version=\"1.0\"?><plist version=\"1.0\"><true/></plist>"),
              Value(true));
}

TEST(PropertyListTest, ConvertingReads) {
    const auto none = std::nullopt;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Value value;
        bool toBool;
        std::int64_t toInteger;
        double toReal;
        std::optional<std::string> toString;
    } cases[] = {
        {" 0012", true, 12, 12.0, " 0012"},
        {"0", false, 0, 0.0, "0"},
        {"000", false, 0, 0.0, "000"},
        {"yes", true, 0, 0.0, "yes"},
        {"No", false, 0, 0.0, "No"},
        {"  t", true, 0, 0.0, "  t"},
        {"", false, 0, 0.0, ""},
        {"42abc", true, 42, 42.0, "42abc"},
        {" -7", false, -7, -7.0, " -7"},
        {"+5", false, 5, 5.0, "+5"},
        {"abc", false, 0, 0.0, "abc"},
        {"3.9", true, 3, 3.9, "3.9"},
        {"9999999999999999999999", true, kMaxInt, 1e22, "9999999999999999999999"},
        {"-9999999999999999999999", false, kMinInt, -1e22, "-9999999999999999999999"},
        {"1e999", true, 1, inf, "1e999"},
        {0, false, 0, 0.0, "0"},
        {2, true, 2, 2.0, "2"},
        {-3, true, -3, -3.0, "-3"},
        {0.0, false, 0, 0.0, "0"},
        {0.5, true, 0, 0.5, "0.5"},
        {-2.7, true, -2, -2.7, "-2.7"},
        {0.1, true, 0, 0.1, "0.1"},
        {1e300, true, kMaxInt, 1e300, "1e+300"},
        {-1e300, true, kMinInt, -1e300, "-1e+300"},
        {true, true, 1, 1.0, "1"},
        {false, false, 0, 0.0, "0"},
        {Date(kReference), false, 0, 0.0, none},
        {Data{1}, false, 0, 0.0, none},
        {Array{1}, false, 0, 0.0, none},
        {Dictionary{{"a", 1}}, false, 0, 0.0, none},
    };
    for (const auto& c : cases) {
        // The XML text names the failing case in the output.
        SCOPED_TRACE(toXml(c.value));
        EXPECT_EQ(c.value.toBool(), c.toBool);
        EXPECT_EQ(c.value.toInteger(), c.toInteger);
        EXPECT_EQ(c.value.toReal(), c.toReal);
        EXPECT_EQ(c.value.toString(), c.toString);
    }
}

class PropertyListFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX and returns null on failure.
        std::string pattern = (fs::temp_directory_path() / "nuv-plist.XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

// The file's folders do not exist yet: they are created with mode 0700, the second write applies
// mode 0640, and no temporary file stays beside the result.
TEST_F(PropertyListFileTest, WritesAtomicallyAndReadsBack) {
    const fs::path file = root_ / "new" / "folder" / "x.plist";
    const Value first(Dictionary{{"a", 1}});
    const Value second(Dictionary{{"b", "two"}});
    // umask 022 keeps the runner's umask from changing the modes checked below.
    const mode_t previousMask = ::umask(022);
    Error error;
    EXPECT_TRUE(writeFileAtomically(file, first, &error)) << error.description();
    EXPECT_TRUE(writeFileAtomically(file, second, &error, 0640)) << error.description();
    ::umask(previousMask);

    EXPECT_EQ(readFile(file), second);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the file itself is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(PropertyListFileTest, FailuresAreReportedAndLeaveNoTemporaryFile) {
    // The target is a folder that holds something: the final rename fails.
    const fs::path target = root_ / "occupied.plist";
    fs::create_directories(target / "inside");
    Error error;
    EXPECT_FALSE(writeFileAtomically(target, Value(1), &error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    // Only the occupied folder remains: the temporary file made before the rename was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

    // A parent that is a file.
    std::ofstream(root_ / "plain") << "x";
    // Each check starts from an empty error so the code seen comes from that call.
    error = Error();
    EXPECT_FALSE(writeFileAtomically(root_ / "plain" / "x.plist", Value(1), &error));
    // ENOTDIR because a component of the path is a regular file.
    EXPECT_EQ(error.code, ENOTDIR);

    error = Error();
    EXPECT_FALSE(readFile(root_ / "missing.plist", &error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, ENOENT);

    std::ofstream(root_ / "garbage.plist") << "not a property list";
    error = Error();
    EXPECT_FALSE(readFile(root_ / "garbage.plist", &error));
    // A file that does not parse gives the same code as parse.
    EXPECT_EQ(error.code, 3840);
}

TEST(PropertyListTest, FindLooksUpKeys) {
    const Dictionary dict{{"a", 1}};
    // find returns a pointer to the stored value, or nullptr for an absent key.
    ASSERT_NE(find(dict, "a"), nullptr);
    EXPECT_EQ(*find(dict, "a"), Value(1));
    EXPECT_EQ(find(dict, "b"), nullptr);
}

}  // namespace
}  // namespace nuv::plist
