/*
 * Reads and replaces an account's password in the generic keychain item under the service
 * kKeychainServiceControlFieldName, through ZKGenericKeychainItem.
 */
#include "Lirvane/TokenRecord.h"

#include "Lirvane/ControlFields.h"
#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"

namespace nuv::token_record {

std::string readPassword(const std::string& account) {
    return ZKGenericKeychainItem::passwordForUsername(account, kKeychainServiceControlFieldName);
}

bool replacePassword(const std::string& account, const std::string& password) {
    return ZKGenericKeychainItem::setKeychainPassword(password, account,
                                                      kKeychainServiceControlFieldName);
}

}  // namespace nuv::token_record
