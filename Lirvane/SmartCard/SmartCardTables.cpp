/*
 * Maps platform error codes to SmartCardError. The authentication table tests a range, and the
 * security table is a fixed list searched in order. Each returns nullopt for any code it does not
 * hold, leaving the fallback to the caller.
 */
#include "Lirvane/SmartCard/SmartCardTables.h"

#include <array>
#include <utility>

#include <p11-kit/pkcs11.h>

namespace nuv {

std::optional<SmartCardError> localAuthenticationCodeTable(std::int64_t code) {
    // A range test: -1, -2, -3 and -4 all map to userCanceled, while -5 or 0 gives nullopt.
    if (code >= -4 && code <= -1) return SmartCardError::userCanceled;
    return std::nullopt;
}

std::optional<SmartCardError> securityFrameworkCodeTable(std::int64_t code) {
    using E = SmartCardError;
    // Here -4 means algorithmNotSupported, while the authentication table reads it as
    // userCanceled, so the caller must pick the table by the code's domain.
    static const std::array<std::pair<std::int64_t, E>, 20> table{{
        {-4, E::algorithmNotSupported},
        {-67747, E::algorithmNotSupported},
        {-25293, E::userCanceled},
        {-25260, E::userCanceled},
        {-25261, E::userCanceled},
        {-128, E::userCanceled},
        {CKR_FUNCTION_CANCELED, E::userCanceled},
        {CKR_PIN_INCORRECT, E::userCanceled},
        {CKR_PIN_INVALID, E::userCanceled},
        {CKR_PIN_LEN_RANGE, E::userCanceled},
        {CKR_PIN_EXPIRED, E::userCanceled},
        {CKR_PIN_LOCKED, E::userCanceled},
        {CKR_MECHANISM_INVALID, E::algorithmNotSupported},
        {CKR_MECHANISM_PARAM_INVALID, E::algorithmNotSupported},
        {CKR_KEY_TYPE_INCONSISTENT, E::algorithmNotSupported},
        {CKR_KEY_FUNCTION_NOT_PERMITTED, E::algorithmNotSupported},
        {CKR_KEY_SIZE_RANGE, E::algorithmNotSupported},
        {CKR_DATA_LEN_RANGE, E::algorithmNotSupported},
        {CKR_FUNCTION_NOT_SUPPORTED, E::algorithmNotSupported},
        // The token shows no signing key for the certificate once logged in.
        {CKR_KEY_HANDLE_INVALID, E::keyNotFound},
    }};
    // A linear scan over twenty entries; the first match wins.
    for (const auto& [entry, error] : table)
        if (entry == code) return error;
    return std::nullopt;
}

}  // namespace nuv
