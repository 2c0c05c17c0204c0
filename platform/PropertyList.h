#pragma once

// Property-list values and their XML form. Shared by preferences, bundles and
// the per-file control records.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv {
struct Error;
}

namespace nuv::plist {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;

enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

// One typed property-list value. Arrays and dictionaries hold values.
class Value {
public:
    Value() : v_(std::string()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(Date d) : v_(d) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }

    // Exact-kind accessors: null when the value holds another kind.
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
    const double* real() const { return std::get_if<double>(&v_); }
    const bool* boolean() const { return std::get_if<bool>(&v_); }
    const Date* date() const { return std::get_if<Date>(&v_); }
    const Data* data() const { return std::get_if<Data>(&v_); }
    const Array* array() const { return std::get_if<Array>(&v_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
    Array* array() { return std::get_if<Array>(&v_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&v_); }

    // Converting reads, as the platform's preferences do them:
    // text to boolean (true for a text whose first character after blanks and
    // zeros is Y, y, T, t or a digit 1-9), text to number (its leading number),
    // number to boolean (non-zero). Other kinds read as false / 0 / nothing.
    bool toBool() const;
    std::int64_t toInteger() const;
    double toReal() const;
    // Text, or a number's text form; nothing for other kinds.
    std::optional<std::string> toString() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary> v_;
};

// Looks a key up in a dictionary; null when absent.
const Value* find(const Dictionary& dict, std::string_view key);

// XML property list text of a value (with the XML declaration and DOCTYPE).
std::string toXml(const Value& root);

// Parses an XML or binary property list. Returns nothing (and fills `error`)
// when the text is not a property list.
std::optional<Value> parse(std::string_view bytes, Error* error = nullptr);

// Reads a property-list file as a stream. Nothing when it is missing or does
// not parse; `error` says which.
std::optional<Value> readFile(const std::filesystem::path& path, Error* error = nullptr);

// Writes a property list as XML, replacing the file atomically (temporary file
// in the same folder, fsync, rename). The file gets `mode` when it is created.
bool writeFileAtomically(const std::filesystem::path& path, const Value& root,
                         Error* error = nullptr, unsigned mode = 0600);

}  // namespace nuv::plist
