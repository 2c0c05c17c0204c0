#pragma once

#include <string>
#include <string_view>

namespace nuv::token_record {

// The per-file token record: the generic keychain item of service
// "Nuv Edit Finder Extension" and account "file_id - <file id>", whose
// password is a JSON object.

// The record's password; the empty text when there is no record.
std::string readPassword(const std::string& account);

// Replaces an existing record's password; false when there is none (nothing is
// created) or the keychain refused.
bool replacePassword(const std::string& account, const std::string& password);

}  // namespace nuv::token_record
