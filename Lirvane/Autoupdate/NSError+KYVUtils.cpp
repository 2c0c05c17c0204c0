/*
 * Builds an error whose message is the description, when it is present and a string, and whose
 * user information is kept whole.
 */
#include "Lirvane/Autoupdate/NSError+KYVUtils.h"

namespace nuv {

bool KYVUtils::createError(Error* error, const std::string& domain, std::int64_t code,
                           const plist::Dictionary& userInfo) {
    if (!error) return false;
    std::string description;
    if (const auto* value = plist::find(userInfo, kLocalizedDescriptionKey); value && value->string())
        description = *value->string();
    *error = Error(domain, code, std::move(description), userInfo);
    return true;
}

}  // namespace nuv
