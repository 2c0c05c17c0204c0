#pragma once

// An in-process PKCS#11 module with one slot and one token holding one
// certificate and its private key, scripted for what a real token rarely does
// on demand: lock-out, removal, a swap, lying lengths, bad signatures. It
// records every call. One scripted token exists at a time (C has no context).

#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace nuv::testing {

struct ScriptedToken {
    // What the token shows.
    bool present = true;
    std::string label = "Scripted Card";
    std::string serial = "0001";
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    CK_ULONG minPinLength = 4, maxPinLength = 8;
    std::string pin = "1234";
    std::vector<unsigned char> certificate;  // DER
    std::vector<unsigned char> id{0x01};
    std::vector<unsigned char> certificateLabel{'S', 'i', 'g', 'n', 'e', 'r'};
    CK_KEY_TYPE keyType = CKK_RSA;
    bool keyHiddenUntilLogin = true;
    bool keyCanSign = true;
    bool alwaysAuthenticate = false;
    // Scripted faults.
    CK_ULONG reportedLabelLength = 0;  // non-zero: what CKA_LABEL's length is said to be
    CK_ULONG reportedValueLength = 0;  // non-zero: what CKA_VALUE's length is said to be
    CK_RV openSessionResult = CKR_OK;
    CK_RV signResult = CKR_OK;
    std::vector<unsigned char> signature = std::vector<unsigned char>(256, 0x5a);

    // What happened.
    std::vector<std::string> calls;
    std::vector<std::string> pinsReceived;
    int sessionsOpened = 0, closeCalls = 0;
    int userLogins = 0, logoutCalls = 0, contextLogins = 0;
    int wrongPins = 0;
    bool signing = false;

    // Removes the token and puts another in its slot: open sessions die.
    void swap(const std::string& newSerial);
};

// The module's function list over `token` (which must outlive its use).
CK_FUNCTION_LIST* scriptedFunctionList(ScriptedToken* token);

}  // namespace nuv::testing
