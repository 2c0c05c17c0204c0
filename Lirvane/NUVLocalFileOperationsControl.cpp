// The control record's fields, the token record's fields and the SHA-1 filter.

#include <nlohmann/json.hpp>

#include <system_error>

#include "Lirvane/ControlRecordLock.h"
#include "Lirvane/ControlTimestamp.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/TokenRecord.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/Keychain.h"

namespace nuv {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using Value = plist::Value;

// Converts a token-record member into a property-list value, recursing through arrays and objects.
// Unsigned integers are stored as signed integers.
Value valueOfJson(const json& j) {
    switch (j.type()) {
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<long long>());
    case json::value_t::number_unsigned: return Value(static_cast<long long>(j.get<unsigned long long>()));
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::array: {
        plist::Array out;
        for (const auto& item : j) out.push_back(valueOfJson(item));
        return Value(std::move(out));
    }
    case json::value_t::object: {
        plist::Dictionary out;
        for (const auto& [key, item] : j.items()) out.emplace(key, valueOfJson(item));
        return Value(std::move(out));
    }
    // JSON null, and any other type not listed above, becomes an empty string rather than a
    // missing value. Top-level nulls never reach here because readControl filters them out first,
    // so this applies only to nested nulls.
    default: return Value(std::string());
    }
}

// Converts a property-list value into JSON for the token record. A Date is written as formatted
// timestamp text, so it comes back from valueOfJson as a String, not a Date. Data becomes a JSON
// binary value.
json jsonOfValue(const Value& v) {
    switch (v.kind()) {
    case plist::Kind::String: return *v.string();
    case plist::Kind::Integer: return *v.integer();
    case plist::Kind::Real: return *v.real();
    case plist::Kind::Boolean: return *v.boolean();
    case plist::Kind::Date: return formatControlTimestamp(*v.date());
    case plist::Kind::Data: return json::binary(*v.data());
    case plist::Kind::Array: {
        json out = json::array();
        for (const auto& item : *v.array()) out.push_back(jsonOfValue(item));
        return out;
    }
    case plist::Kind::Dictionary: {
        json out = json::object();
        for (const auto& [key, item] : *v.dictionary()) out[key] = jsonOfValue(item);
        return out;
    }
    }
    // Reached only for a kind that none of the cases names; such a value is stored as JSON null.
    return nullptr;
}

// A token record's password parsed as a JSON object. The error names where
// parsing failed but never quotes the secret text.
std::optional<json> parseTokenRecord(const std::string& password, std::string& error) {
    // Valid JSON that is not an object, such as an array or a number, also fails: it returns
    // nothing and sets the error.
    try {
        json parsed = json::parse(password);
        if (parsed.is_object()) return parsed;
        error = "the token record is not a JSON object";
    } catch (const json::parse_error& e) {
        error = "JSON syntax error at byte " + std::to_string(e.byte);
    } catch (const std::exception&) {
        error = "the token record could not be parsed";
    }
    return std::nullopt;
}

// Compact JSON text; nothing when the object cannot be written as JSON (text
// that is not UTF-8).
std::optional<std::string> serialise(const json& object, std::string& error) {
    // dump() throws when a string holds invalid UTF-8. The exception text goes into error for the
    // caller's log.
    try {
        return object.dump();
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// Owns a token record's text and wipes it when done.
struct SecretText {
    std::string text;
    // Runs on every return path of the readers and writers below, including early returns, so the
    // token text is wiped before the call ends.
    ~SecretText() { wipeSecret(text); }
};

}  // namespace

// --- reading -------------------------------------------------------------------

std::optional<plist::Dictionary> NUVLocalFileOperations::readControlDictionaryForFileId(
    std::string_view fileId) const {
    // There are three outcomes. It returns nothing when the file id has no control path or the
    // file is missing. It returns the root dictionary when the property list parses to one.
    // Otherwise it returns an empty dictionary, so changeRecord overwrites an unreadable record
    // with only its own change.
    auto path = fileControlPathByFileId(fileId);
    if (!path) return std::nullopt;
    if (!fileExistsAtPath(*path)) {
        NV_LOG_WARNING("[NUVLocalFileOperations readControlDictionaryForFileId] - control file for fileID {} does not exist",
                       fileId);
        return std::nullopt;
    }
    auto root = plist::readFile(*path);
    if (root && root->dictionary()) return std::move(*root->dictionary());
    return Dictionary();  // a record that does not parse reads as empty
}

std::optional<Value> NUVLocalFileOperations::readControl(std::string_view fileId,
                                                         std::string_view fieldName) const {
    return readControl(fileId, fieldName, false);
}

// Passes true so that token fields are read from the property list, skipping the keychain record.
std::optional<Value> NUVLocalFileOperations::readControlDuringDataMigration(
    std::string_view fileId, std::string_view fieldName) const {
    return readControl(fileId, fieldName, true);
}

std::optional<Value> NUVLocalFileOperations::readControl(std::string_view fileId,
                                                         std::string_view fieldName,
                                                         bool forceMetadataAccess) const {
    if (!fileControlPathByFileId(fileId)) return std::nullopt;
    // Token fields are looked up in the keychain record first. An empty record falls through to
    // the property list. A record that exists but does not parse returns nothing and never
    // consults the property list.
    if (!forceMetadataAccess && saveFieldToKeychain(fieldName)) {
        SecretText password{token_record::readPassword(keychainIdFromFileId(fileId))};
        if (password.text.empty()) {
            // No token record yet: tokens of older records are in the property list.
            NV_LOG_WARNING("[NUVLocalFileOperations readControl] - could not read data from keychain for fileId: {}",
                           fileId);
        } else {
            std::string error;
            auto record = parseTokenRecord(password.text, error);
            if (!record) {
                NV_LOG_ERROR("[NUVLocalFileOperations readControl] - could not parse data from keychain for fileId: {}, error: {}",
                             fileId, error);
                return std::nullopt;
            }
            auto it = record->find(std::string(fieldName));
            // A member that is absent or JSON null reads as missing, with no fallback to the
            // property list.
            if (it == record->end() || it->is_null()) return std::nullopt;
            return valueOfJson(*it);
        }
    }
    auto record = readControlDictionaryForFileId(fileId);
    if (!record) {
        NV_LOG_WARNING("[NUVLocalFileOperations readControl] - could not create dictionary with contents of control file id: {}",
                       fileId);
        return std::nullopt;
    }
    const Value* value = plist::find(*record, fieldName);
    return value ? std::optional<Value>(*value) : std::nullopt;
}

// --- writing -------------------------------------------------------------------

bool NUVLocalFileOperations::writeRecord(std::string_view fileId, const Dictionary& record) const {
    // Replaces the whole file atomically with owner-only 0600 permissions. It fails when the file
    // id has no control path or the control folder does not already exist.
    auto path = fileControlPathByFileId(fileId);
    if (!path) return false;
    std::error_code ec;
    if (!fs::is_directory(path->parent_path(), ec)) return false;  // never made here
    return plist::writeFileAtomically(*path, Value(record), nullptr, 0600);
}

template <class Change>
bool NUVLocalFileOperations::changeRecord(std::string_view fileId, Change&& change) {
    // Read-modify-write under the file id's ControlRecordLock, so two writers of different fields
    // do not lose each other's change. A missing or unreadable record starts out empty. A change
    // that returns false leaves the file untouched and reports failure.
    auto path = fileControlPathByFileId(fileId);
    if (!path) return false;
    ControlRecordLock lock(fileId, path->parent_path());
    Dictionary record = readControlDictionaryForFileId(fileId).value_or(Dictionary());
    if (!change(record)) return false;
    return writeRecord(fileId, record);
}

void NUVLocalFileOperations::saveControl(std::string_view fileId, std::string_view fieldName,
                                         const Value& fieldContent) {
    if (!fileControlPathByFileId(fileId)) return;
    // Token fields go only to the keychain record; the property list is not written for them, and
    // any keychain failure is only logged.
    if (saveFieldToKeychain(fieldName)) {
        saveKeychainField(fileId, fieldName, fieldContent);
        return;
    }
    const bool written = changeRecord(fileId, [&](Dictionary& record) {
        record.insert_or_assign(std::string(fieldName), fieldContent);
        return true;
    });
    if (!written)
        NV_LOG_ERROR("[NUVLocalFileOperations saveControl] - error writing control file for fileId {}", fileId);
}

void NUVLocalFileOperations::saveKeychainField(std::string_view fileId, std::string_view fieldName,
                                               const Value& value) {
    const std::string account = keychainIdFromFileId(fileId);
    // The control path is dereferenced without a check, so callers must have checked it first, as
    // saveControl does. The same lock as for the property list covers this read-modify-write of
    // the keychain entry.
    ControlRecordLock lock(fileId, fileControlPathByFileId(fileId)->parent_path());
    SecretText password{token_record::readPassword(account)};
    // A missing token record is never created here; the save is dropped with a warning.
    if (password.text.empty()) {
        // Only a token grant creates the record.
        NV_LOG_WARNING("[NUVLocalFileOperations saveControl] - could not read data from keychain for fileId: {}",
                       fileId);
        return;
    }
    std::string error;
    auto record = parseTokenRecord(password.text, error);
    if (!record) {
        NV_LOG_ERROR("[NUVLocalFileOperations saveControl] - could not parse data from keychain for fileId: {}, error: {}",
                     fileId, error);
        return;
    }
    (*record)[std::string(fieldName)] = jsonOfValue(value);
    auto text = serialise(*record, error);
    if (!text) {
        NV_LOG_ERROR("[NUVLocalFileOperations saveControl] - could not serialize keychain entry for fileId: {}, error: {}",
                     fileId, error);
        return;
    }
    SecretText updated{std::move(*text)};
    token_record::replacePassword(account, updated.text);
}

// --- removing ------------------------------------------------------------------

void NUVLocalFileOperations::deleteControl(std::string_view fileId, std::string_view fieldName) {
    deleteControl(fileId, fieldName, false);
}

void NUVLocalFileOperations::deleteControlDuringDataMigration(std::string_view fileId,
                                                              std::string_view fieldName) {
    deleteControl(fileId, fieldName, true);
}

bool NUVLocalFileOperations::deleteKeychainField(std::string_view fileId, std::string_view fieldName) {
    const std::string account = keychainIdFromFileId(fileId);
    // Same precondition as saveKeychainField. It returns true when there is no record to change,
    // and false only when the record cannot be parsed or serialised, which makes deleteControl
    // stop.
    ControlRecordLock lock(fileId, fileControlPathByFileId(fileId)->parent_path());
    SecretText password{token_record::readPassword(account)};
    if (password.text.empty()) {
        NV_LOG_WARNING("[NUVLocalFileOperations deleteControl] - could not read data from keychain for fileId: {}",
                       fileId);
        return true;
    }
    std::string error;
    auto record = parseTokenRecord(password.text, error);
    if (!record) {
        NV_LOG_ERROR("[NUVLocalFileOperations deleteControl] - could not parse data from keychain for fileId: {}, error: {}",
                     fileId, error);
        return false;
    }
    record->erase(std::string(fieldName));
    auto text = serialise(*record, error);
    if (!text) {
        NV_LOG_ERROR("[NUVLocalFileOperations deleteControl] - could not serialize keychain entry for fileId: {}, error: {}",
                     fileId, error);
        return false;
    }
    SecretText updated{std::move(*text)};
    token_record::replacePassword(account, updated.text);
    return true;
}

void NUVLocalFileOperations::deleteControl(std::string_view fileId, std::string_view fieldName,
                                           bool forceMetadataAccess) {
    auto path = fileControlPathByFileId(fileId);
    if (!path) return;
    // For token fields the keychain member is removed first. After that succeeds, the field is
    // also erased from the property list, where older records kept their tokens. A keychain
    // failure returns before the property list is touched.
    if (!forceMetadataAccess && saveFieldToKeychain(fieldName) && !deleteKeychainField(fileId, fieldName))
        return;
    bool written = false;
    {
        // The lock is scoped to this block, so it is released before the error is logged.
        ControlRecordLock lock(fileId, path->parent_path());
        // Without a record, written stays false and the error below is logged.
        if (auto record = readControlDictionaryForFileId(fileId)) {  // no record: nothing is created
            record->erase(std::string(fieldName));
            written = writeRecord(fileId, *record);
        }
    }
    if (!written)
        NV_LOG_ERROR("[NUVLocalFileOperations deleteControl:fieldName:] - error writing control file for fileId {}",
                     fileId);
}

void NUVLocalFileOperations::deleteControlFile(std::string_view fileId) {
    auto path = fileControlPathByFileId(fileId);
    if (!path) return;
    // Taken before the existence check, so the file cannot be rewritten by a locked writer between
    // the check and the removal.
    ControlRecordLock lock(fileId, path->parent_path());
    if (!fileExistsAtPath(*path)) return;
    std::error_code ec;
    // remove() can return false with ec clear (nothing was removed), hence the fallback text in
    // the log.
    if (!fs::remove(*path, ec))
        NV_LOG_WARNING("[NUVLocalFileOperations deleteControl] - Could not remove old files. Error:{}",
                       ec ? ec.message() : "not removed");
}

bool NUVLocalFileOperations::saveFieldToKeychain(std::string_view fieldName) {
    // These four names decide every keychain branch in this file; every other field stays in the
    // property list.
    return fieldName == kAccessTokenControlFieldName || fieldName == kRefreshTokenControlFieldName ||
           fieldName == kExpiresInControlFieldName || fieldName == kSharedAccessCodeControlFieldName;
}

std::string NUVLocalFileOperations::keychainIdFromFileId(std::string_view fileId) {
    // The keychain account for a file id, for example "abc" gives "file_id - abc"; readPassword
    // and replacePassword both use it.
    return "file_id - " + std::string(fileId);
}

// --- timestamps and the SHA-1 filter ------------------------------------------------

void NUVLocalFileOperations::saveTimestampControlField(std::string_view fileId) {
    // Stored as formatted text, not as a Date value. readTimestampControlField parses it back, and
    // a value of any other kind reads as nothing.
    saveControl(fileId, kTimestampControlFieldName,
                Value(formatControlTimestamp(std::chrono::system_clock::now())));
}

std::optional<NUVLocalFileOperations::Date> NUVLocalFileOperations::readTimestampControlField(
    std::string_view fileId) const {
    auto value = readControl(fileId, kTimestampControlFieldName);
    if (!value || !value->string()) return std::nullopt;
    return parseControlTimestamp(*value->string());
}

void NUVLocalFileOperations::addSha1FilterToControl(std::string_view fileId, const std::string& sha1,
                                                    std::optional<Date> modifiedDate) {
    // The filter is rebuilt with only this SHA-1, so any earlier entries are dropped. A missing
    // date is stored as an empty string.
    const bool written = changeRecord(fileId, [&](Dictionary& record) {
        Dictionary filter;
        filter.emplace(sha1, modifiedDate ? Value(*modifiedDate) : Value(std::string()));
        record.insert_or_assign(kSha1FilterDictControlFieldName, Value(std::move(filter)));
        return true;
    });
    if (!written)
        NV_LOG_ERROR("[NUVLocalFileOperations addSha1FilterToControl] - error writing control file for fileId {}",
                     fileId);
}

std::optional<Value> NUVLocalFileOperations::getSha1FilterTimestamp(std::string_view fileId,
                                                                    const std::string& sha1) const {
    // Returns the stored entry as it is: a Date, or an empty string when none was given. It
    // returns nothing when the record, the filter or the SHA-1 is absent, or when the filter is
    // not a dictionary.
    auto record = readControlDictionaryForFileId(fileId);
    if (!record) return std::nullopt;
    const Value* filter = plist::find(*record, kSha1FilterDictControlFieldName);
    if (!filter || !filter->dictionary()) return std::nullopt;
    const Value* entry = plist::find(*filter->dictionary(), sha1);
    return entry ? std::optional<Value>(*entry) : std::nullopt;
}

}  // namespace nuv
