/*
 * Gives keychain statuses their platform text and wraps them as errors, converts four-character
 * protocol codes to and from their four bytes, and overwrites secrets in place.
 */
#include "platform/Keychain.h"

#include <string.h>

namespace nuv {

std::string keychainStatusDescription(std::int64_t status) {
    switch (status) {
    case KeychainStatus::Success: return "No error.";
    case KeychainStatus::IO: return "I/O error.";
    case KeychainStatus::Param: return "One or more parameters passed to a function were not valid.";
    case KeychainStatus::UserCanceled: return "User canceled the operation.";
    case KeychainStatus::NotAvailable:
        return "No keychain is available. You may need to restart your computer.";
    case KeychainStatus::NoSuchKeychain: return "The specified keychain could not be found.";
    case KeychainStatus::DuplicateItem: return "The specified item already exists in the keychain.";
    case KeychainStatus::ItemNotFound: return "The specified item could not be found in the keychain.";
    case KeychainStatus::InteractionNotAllowed: return "User interaction is not allowed.";
    case KeychainStatus::Decode: return "Unable to decode the provided data.";
    // A status without its own text is shown by number, so -1 gives "OSStatus -1".
    default: return "OSStatus " + std::to_string(status);
    }
}

Error keychainError(std::int64_t status) {
    return Error(KeychainErrorDomain, status, keychainStatusDescription(status));
}

std::string fourCharCodeText(FourCharCode code) {
    std::string text(4, ' ');
    // The most significant byte comes first, so fourCharCodeFromText undoes this exactly. Bytes
    // are copied whether printable or not.
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    return text;
}

std::optional<FourCharCode> fourCharCodeFromText(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    FourCharCode code = 0;
    // The unsigned char cast keeps a byte of 0x80 or more from sign-extending into the code's
    // upper bits.
    for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
}

void wipeSecret(std::string& secret) noexcept {
    // Unlike a plain memset, explicit_bzero is not dropped as a dead store. Only the string's
    // current bytes are overwritten, not any spare capacity that clear keeps.
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace nuv
