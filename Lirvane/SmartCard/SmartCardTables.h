#pragma once

#include <cstdint>
#include <optional>

#include "Lirvane/SmartCard/SmartCardError.h"

namespace nuv {

// The answer to an authentication prompt (its domain's codes -1 to -4): every
// one is a refusal. Other codes are not in the table.
std::optional<SmartCardError> localAuthenticationCodeTable(std::int64_t code);

// A failing platform call's code: the security framework's six codes, then the
// PKCS#11 return values that the token layer hands on (a cancelled or refused
// PIN, a mechanism or key the token cannot use, no
// signing key behind the login). Others are not in the table.
std::optional<SmartCardError> securityFrameworkCodeTable(std::int64_t code);

}  // namespace nuv
