/*
 * Implements an in-process PKCS#11 function table whose entry points all read and write one
 * ScriptedToken through file-level state. scriptedFunctionList binds the token, clears sessions
 * and login, and returns a single static list. Sessions, login state and search results live in
 * the anonymous namespace rather than in the token, so only one token can be scripted at a time.
 * Each recording entry point appends its name to `calls` before any check, so failed calls show
 * too. Login sets one flag shared by every session; closing the last session or calling swap
 * clears it.
 */
#include "platform/testing/ScriptedPkcs11.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace nuv::testing {
namespace {

// Null until scriptedFunctionList runs; every entry point except Initialize, Finalize and
// GetMechanismInfo dereferences it, so that call must come first.
ScriptedToken* token_ = nullptr;
// Handles of open sessions; being logged in is not tied to any one of them.
std::set<CK_SESSION_HANDLE> sessions_;
// Handles start at 1 and are never reused, because neither swap nor scriptedFunctionList resets
// this; a handle from before a swap stays invalid.
CK_SESSION_HANDLE nextSession_ = 1;
// Holds the result of the last FindObjectsInit (at most the certificate and the key); foundAt_ is
// how far FindObjects has handed them out.
CK_OBJECT_HANDLE found_[2];
CK_ULONG foundCount_ = 0, foundAt_ = 0;
bool loggedIn_ = false;

// The only slot id GetSlotList reports; GetTokenInfo and OpenSession reject any other.
constexpr CK_SLOT_ID kSlot = 7;
constexpr CK_OBJECT_HANDLE kCertificate = 1, kKey = 2;

// Fills the fixed-size field with spaces and copies at most `size` bytes of text over it, cutting
// longer text and writing no terminating NUL.
void pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Removal is checked before the handle, so a removed token gives CKR_DEVICE_REMOVED even for an
// unknown handle.
CK_RV checkSession(CK_SESSION_HANDLE session) {
    if (!token_->present) return CKR_DEVICE_REMOVED;
    return sessions_.count(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// The key exists for the caller only after a login, unless the token is scripted to show it
// without one.
bool keyVisible() { return loggedIn_ || !token_->keyHiddenUntilLogin; }

CK_RV Initialize(CK_VOID_PTR) { return CKR_OK; }
CK_RV Finalize(CK_VOID_PTR) { return CKR_OK; }

// With a null list only the count is written; an absent token reports zero slots.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    token_->calls.push_back("C_GetSlotList");
    const CK_ULONG slots = token_->present ? 1 : 0;
    if (list && *count < slots) return CKR_BUFFER_TOO_SMALL;
    if (list && slots) list[0] = kSlot;
    *count = slots;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    token_->calls.push_back("C_GetTokenInfo");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (!token_->present) return CKR_TOKEN_NOT_PRESENT;
    // Zeroing first leaves every field not set below, such as versions and session counts, at 0.
    std::memset(info, 0, sizeof(*info));
    pad(info->label, sizeof(info->label), token_->label);
    pad(info->manufacturerID, sizeof(info->manufacturerID), "Scripted");
    pad(info->model, sizeof(info->model), "Test");
    pad(info->serialNumber, sizeof(info->serialNumber), token_->serial);
    // Carries the PIN counter flags that Login adds after wrong PINs.
    info->flags = token_->flags;
    info->ulMinPinLen = token_->minPinLength;
    info->ulMaxPinLen = token_->maxPinLength;
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    // Fields are minimum key size, maximum key size and flags; the slot is ignored and any other
    // mechanism is invalid.
    if (type == CKM_RSA_PKCS) *info = {1024, 4096, CKF_SIGN};
    else if (type == CKM_ECDSA) *info = {256, 521, CKF_SIGN};
    else return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    token_->calls.push_back("C_OpenSession");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (!token_->present) return CKR_TOKEN_NOT_PRESENT;
    // The scripted failure comes after the slot and presence checks and before a handle is taken,
    // so nextSession_ does not advance.
    if (token_->openSessionResult != CKR_OK) return token_->openSessionResult;
    *session = nextSession_++;
    sessions_.insert(*session);
    ++token_->sessionsOpened;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    token_->calls.push_back("C_CloseSession");
    ++token_->closeCalls;
    // closeCalls counts even calls with an unknown handle.
    if (!sessions_.erase(session)) return CKR_SESSION_HANDLE_INVALID;
    if (sessions_.empty()) loggedIn_ = false;
    // Any close ends a signing operation, whichever session started it.
    token_->signing = false;
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    if (CK_RV rv = checkSession(session)) return rv;
    *info = {kSlot, loggedIn_ ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION, 0};
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    token_->calls.push_back(user == CKU_CONTEXT_SPECIFIC ? "C_Login context" : "C_Login");
    if (CK_RV rv = checkSession(session)) return rv;
    // With a protected authentication path a login is correct only when no PIN is passed; any
    // passed PIN counts as wrong.
    const bool padLogin = token_->flags & CKF_PROTECTED_AUTHENTICATION_PATH;
    // Every passed PIN is recorded, even when the token is locked.
    if (pin) token_->pinsReceived.emplace_back(reinterpret_cast<char*>(pin), length);
    if (token_->flags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
    const bool correct = padLogin ? pin == nullptr
                                  : pin && std::string(reinterpret_cast<char*>(pin), length) == token_->pin;
    // A context-specific login needs SignInit first and leaves wrongPins and loggedIn_ untouched.
    if (user == CKU_CONTEXT_SPECIFIC) {
        if (!token_->signing) return CKR_OPERATION_NOT_INITIALIZED;
        if (!correct) return CKR_PIN_INCORRECT;
        ++token_->contextLogins;
        return CKR_OK;
    }
    // Checked before the PIN, so a second user login with a wrong PIN does not count against the
    // token.
    if (loggedIn_) return CKR_USER_ALREADY_LOGGED_IN;
    if (!correct) {
        ++token_->wrongPins;
        token_->flags |= CKF_USER_PIN_COUNT_LOW;
        if (token_->wrongPins == 2) token_->flags |= CKF_USER_PIN_FINAL_TRY;
        if (token_->wrongPins >= 3) token_->flags |= CKF_USER_PIN_LOCKED;
        return CKR_PIN_INCORRECT;
    }
    // A correct PIN clears the warning flags and restarts the count.
    token_->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    token_->wrongPins = 0;
    loggedIn_ = true;
    ++token_->userLogins;
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
    token_->calls.push_back("C_Logout");
    // Counted before any check, so failed logouts show too.
    ++token_->logoutCalls;
    if (CK_RV rv = checkSession(session)) return rv;
    if (!loggedIn_) return CKR_USER_NOT_LOGGED_IN;
    loggedIn_ = false;
    return CKR_OK;
}

// The object's value of one attribute, or false when it has none.
bool valueOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& value) {
    // Booleans become one byte; CK_ULONG values are copied in native byte order and size.
    const auto flag = [&](bool b) { value = {static_cast<unsigned char>(b ? CK_TRUE : CK_FALSE)}; };
    const auto ulong = [&](CK_ULONG n) {
        value.resize(sizeof(n));
        std::memcpy(value.data(), &n, sizeof(n));
    };
    // Both objects report the same CKA_ID, which pairs the certificate with its key.
    if (type == CKA_ID) return value = token_->id, true;
    // Any handle other than kCertificate is answered as the key; callers check the handle and the
    // key's visibility first.
    if (object == kCertificate) {
        if (type == CKA_CLASS) return ulong(CKO_CERTIFICATE), true;
        if (type == CKA_CERTIFICATE_TYPE) return ulong(CKC_X_509), true;
        if (type == CKA_VALUE) return value = token_->certificate, true;
        if (type == CKA_LABEL) return value = token_->certificateLabel, true;
        return false;
    }
    if (type == CKA_CLASS) return ulong(CKO_PRIVATE_KEY), true;
    if (type == CKA_KEY_TYPE) return ulong(token_->keyType), true;
    if (type == CKA_SIGN) return flag(token_->keyCanSign), true;
    if (type == CKA_ALWAYS_AUTHENTICATE) return flag(token_->alwaysAuthenticate), true;
    return false;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (CK_RV rv = checkSession(session)) return rv;
    // A hidden key answers like a handle that does not exist.
    if (object != kCertificate && !(object == kKey && keyVisible())) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        std::vector<unsigned char> value;
        // Unknown attributes are marked unavailable and the loop goes on; the returned code is the
        // last error met.
        if (!valueOf(object, a.type, value)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        CK_ULONG length = value.size();
        // Trace: with certificateLabel "Signer" (6 bytes) and reportedLabelLength 64, a size query
        // says 64 and a 64-byte buffer receives 6 bytes while 64 is reported; with 3 reported and
        // a 3-byte buffer, 3 bytes are copied.
        if (object == kCertificate && a.type == CKA_LABEL && token_->reportedLabelLength) length = token_->reportedLabelLength;
        if (object == kCertificate && a.type == CKA_VALUE && token_->reportedValueLength) length = token_->reportedValueLength;
        if (a.pValue) {
            // A reported length of CK_UNAVAILABLE_INFORMATION skips the size check and is passed
            // on as the length.
            if (a.ulValueLen < length && length != CK_UNAVAILABLE_INFORMATION) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            std::memcpy(a.pValue, value.data(), std::min<std::size_t>(value.size(), a.ulValueLen));
        }
        a.ulValueLen = length;
    }
    return result;
}

// Each init discards the previous result; a template entry matches only on equal length and equal
// bytes, and an empty template matches every visible object.
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    token_->calls.push_back("C_FindObjectsInit");
    if (CK_RV rv = checkSession(session)) return rv;
    foundCount_ = foundAt_ = 0;
    for (CK_OBJECT_HANDLE object : {kCertificate, kKey}) {
        // Visibility is judged now; a login after this init does not add the key until init runs
        // again.
        if (object == kKey && !keyVisible()) continue;
        bool matches = true;
        for (CK_ULONG i = 0; i < count && matches; ++i) {
            std::vector<unsigned char> value;
            const auto* wanted = static_cast<const unsigned char*>(attributes[i].pValue);
            matches = valueOf(object, attributes[i].type, value) && value.size() == attributes[i].ulValueLen &&
                      std::equal(value.begin(), value.end(), wanted);
        }
        if (matches) found_[foundCount_++] = object;
    }
    return CKR_OK;
}

// Hands out at most `maximum` handles per call, continuing where the last call stopped, and 0 once
// all are given.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum, CK_ULONG_PTR count) {
    if (CK_RV rv = checkSession(session)) return rv;
    *count = 0;
    while (foundAt_ < foundCount_ && *count < maximum) objects[(*count)++] = found_[foundAt_++];
    return CKR_OK;
}

// Does not reset the cursor; the next FindObjectsInit does.
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) { return checkSession(session); }

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    token_->calls.push_back("C_SignInit");
    if (CK_RV rv = checkSession(session)) return rv;
    if (key != kKey || !keyVisible()) return CKR_KEY_HANDLE_INVALID;
    // An RSA key accepts only CKM_RSA_PKCS; any other key type accepts only CKM_ECDSA.
    if (mechanism->mechanism != (token_->keyType == CKK_RSA ? CKM_RSA_PKCS : CKM_ECDSA)) return CKR_KEY_TYPE_INCONSISTENT;
    token_->signing = true;
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    token_->calls.push_back("C_Sign");
    if (CK_RV rv = checkSession(session)) return rv;
    if (!token_->signing) return CKR_OPERATION_NOT_INITIALIZED;
    // contextLogins is never reset by SignInit, so any earlier context login on this token
    // satisfies this check.
    if (token_->alwaysAuthenticate && token_->contextLogins == 0) return CKR_USER_NOT_LOGGED_IN;
    // A scripted failure ends the operation, so Sign cannot be retried without SignInit.
    if (token_->signResult != CKR_OK) {
        token_->signing = false;
        return token_->signResult;
    }
    // A size query (null buffer) and a too-small buffer both keep the operation open; only a
    // copied signature ends it.
    if (signature) {
        if (*length < token_->signature.size()) return CKR_BUFFER_TOO_SMALL;
        std::copy(token_->signature.begin(), token_->signature.end(), signature);
        token_->signing = false;
    }
    *length = token_->signature.size();
    return CKR_OK;
}

}  // namespace

// The scripted contents, flags, counters and `present` stay as they were; only the serial changes.
void ScriptedToken::swap(const std::string& newSerial) {
    serial = newSerial;
    sessions_.clear();  // the old token's sessions are gone with it
    loggedIn_ = false;
}

// Rebinding resets sessions and login but not nextSession_, the last search result or the token's
// own counters.
CK_FUNCTION_LIST* scriptedFunctionList(ScriptedToken* token) {
    token_ = token;
    sessions_.clear();
    loggedIn_ = false;
    // Built once on first call; every entry point not assigned here stays null.
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l{};
        l.version = {2, 40};
        l.C_Initialize = Initialize;
        l.C_Finalize = Finalize;
        l.C_GetSlotList = GetSlotList;
        l.C_GetTokenInfo = GetTokenInfo;
        l.C_GetMechanismInfo = GetMechanismInfo;
        l.C_OpenSession = OpenSession;
        l.C_CloseSession = CloseSession;
        l.C_GetSessionInfo = GetSessionInfo;
        l.C_Login = Login;
        l.C_Logout = Logout;
        l.C_GetAttributeValue = GetAttributeValue;
        l.C_FindObjectsInit = FindObjectsInit;
        l.C_FindObjects = FindObjects;
        l.C_FindObjectsFinal = FindObjectsFinal;
        l.C_SignInit = SignInit;
        l.C_Sign = Sign;
        return l;
    }();
    return &list;
}

}  // namespace nuv::testing
