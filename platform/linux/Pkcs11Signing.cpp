/*
 * Signs digests with a token's private key for six algorithms: RSA PKCS#1 v1.5 and ECDSA, each
 * with three digest lengths. mechanismFor maps an algorithm to its PKCS#11 mechanism, key type,
 * digest length and, for RSA, a DigestInfo prefix. SecKeyIsAlgorithmSupportedHelper uses that
 * mapping and the slot's mechanism information to answer whether a key can sign.
 * SecKeyCreateSignatureHelper runs a fixed order: a session checked against the identity's token
 * URI, the PIN prompt and login loop, the key search by id, C_SignInit with any context-specific
 * login, then a two-call C_Sign, with an ECDSA result turned into DER.
 */
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <array>
#include <cstring>

#include "platform/linux/Pkcs11SmartCard.h"

namespace nuv {

using namespace security;

namespace {

// How one of the six algorithms is carried out on a token.
struct Mechanism {
    CK_MECHANISM_TYPE type;
    const char* keyType;   // kSecAttrKeyType value of the keys it needs
    CK_KEY_TYPE pkcs11KeyType;
    // Bytes of digest the caller must pass: 32, 48 or 64.
    std::size_t digestLength;
    std::vector<std::uint8_t> digestInfoPrefix;  // RSA: DER DigestInfo before the digest
};

// None for any other algorithm, which makes both the support check and signing refuse it.
std::optional<Mechanism> mechanismFor(const SecKeyAlgorithm& algorithm) {
    static const std::vector<std::uint8_t> sha256{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const std::vector<std::uint8_t> sha384{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const std::vector<std::uint8_t> sha512{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    // CKM_RSA_PKCS pads but neither hashes nor wraps, so the DigestInfo prefix is put before the
    // digest and the token signs both.
    if (algorithm == kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256) return Mechanism{CKM_RSA_PKCS, kSecAttrKeyTypeRSA, CKK_RSA, 32, sha256};
    if (algorithm == kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384) return Mechanism{CKM_RSA_PKCS, kSecAttrKeyTypeRSA, CKK_RSA, 48, sha384};
    if (algorithm == kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512) return Mechanism{CKM_RSA_PKCS, kSecAttrKeyTypeRSA, CKK_RSA, 64, sha512};
    // ECDSA signs the bare digest, so its prefix is empty.
    if (algorithm == kSecKeyAlgorithmECDSASignatureDigestX962SHA256) return Mechanism{CKM_ECDSA, kSecAttrKeyTypeECSECPrimeRandom, CKK_EC, 32, {}};
    if (algorithm == kSecKeyAlgorithmECDSASignatureDigestX962SHA384) return Mechanism{CKM_ECDSA, kSecAttrKeyTypeECSECPrimeRandom, CKK_EC, 48, {}};
    if (algorithm == kSecKeyAlgorithmECDSASignatureDigestX962SHA512) return Mechanism{CKM_ECDSA, kSecAttrKeyTypeECSECPrimeRandom, CKK_EC, 64, {}};
    return std::nullopt;
}

// Prompt failures are reported in kLAErrorDomain with the given code, not as PKCS#11 errors.
Error promptError(std::int64_t code, const char* what) { return Error(kLAErrorDomain, code, what); }

// The raw r|s of a token's ECDSA signature as the X9.62 DER SEQUENCE.
std::optional<Data> derSignature(const Data& raw) {
    // The token returns r and s at equal length, one after the other, so an empty or odd length
    // cannot be split. For example, 64 bytes give a 32-byte r and a 32-byte s.
    if (raw.empty() || raw.size() % 2 != 0) return std::nullopt;
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* signature = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    // On success ECDSA_SIG_set0 takes r and s into the signature; on any failure each piece is
    // freed here.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(signature);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // i2d_ECDSA_SIG allocates the output because `der` is null; a non-positive length leaves the
    // result empty.
    const int length = i2d_ECDSA_SIG(signature, &der);
    std::optional<Data> written;
    if (length > 0) written = Data(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);
    return written;
}

// For example, a module stating 1024 to 4096 accepts a 2048-bit key by its bits, and one stating
// 128 to 512 accepts it as 256 bytes.
bool keySizeInRange(const CK_MECHANISM_INFO& info, int bits) {
    if (info.ulMaxKeySize == 0) return true;  // the module states no range
    const auto b = static_cast<CK_ULONG>(bits);
    // Some modules count bytes rather than bits.
    return (b >= info.ulMinKeySize && b <= info.ulMaxKeySize) ||
           (b / 8 >= info.ulMinKeySize && b / 8 <= info.ulMaxKeySize);
}

}  // namespace

bool Pkcs11SecurityAPI::SecKeyIsAlgorithmSupportedHelper(const SecKeyRef& key, SecKeyOperationType operation,
                                                         const SecKeyAlgorithm& algorithm) {
    auto held = std::dynamic_pointer_cast<const Pkcs11Key>(key);
    auto mechanism = mechanismFor(algorithm);
    // Only signing is supported, and only with keys built from an identity record.
    if (!held || !held->record || !mechanism || operation != SecKeyOperationType::Sign) return false;
    const Pkcs11IdentityRecord& record = *held->record;
    // The certificate's key type must match the mechanism, so an EC key never reports the RSA
    // algorithms, and the other way round.
    if (record.keyType != mechanism->keyType) return false;
    CK_MECHANISM_INFO info{};
    // Asked of the slot, without a session; a failure here reports the algorithm as unsupported.
    if (record.functions->C_GetMechanismInfo(record.slot, mechanism->type, &info) != CKR_OK) return false;
    // The mechanism must allow signing and accept the key's size. For RSA the key must also hold
    // the encoded digest: a 512-bit key's 64 bytes cannot hold a 64-byte SHA-512 digest plus its
    // prefix and 11 bytes of padding.
    if (!(info.flags & CKF_SIGN) || !keySizeInRange(info, record.keyBits)) return false;
    // PKCS#1 v1.5 needs 11 bytes of padding around the DigestInfo.
    if (mechanism->type == CKM_RSA_PKCS &&
        static_cast<std::size_t>(record.keyBits) / 8 < mechanism->digestInfoPrefix.size() + mechanism->digestLength + 11)
        return false;
    return true;
}

std::optional<Data> Pkcs11SecurityAPI::SecKeyCreateSignatureHelper(const SecKeyRef& key,
                                                                   const SecKeyAlgorithm& algorithm,
                                                                   const Data& dataToSign,
                                                                   std::optional<Error>* error) {
    // Stores the error when the caller gave a place for it and returns none, so each failure below
    // takes a single return.
    const auto fail = [error](Error e) -> std::optional<Data> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    auto held = std::dynamic_pointer_cast<const Pkcs11Key>(key);
    auto mechanism = mechanismFor(algorithm);
    // The input must be a digest of exactly the algorithm's length, for example 32 bytes for the
    // SHA-256 variants. A key without an id cannot be found on the token.
    if (!held || !held->record || !held->record->id || !mechanism || dataToSign.size() != mechanism->digestLength)
        return fail(pkcs11::pkcs11Error("C_SignInit", CKR_ARGUMENTS_BAD));
    const Pkcs11IdentityRecord& record = *held->record;
    CK_FUNCTION_LIST* f = record.functions;

    // 1. A session on the slot, and still the token the identity came from.
    CK_RV rv = CKR_OK;
    pkcs11::Session session(f, record.slot, &rv);
    if (rv != CKR_OK) return fail(pkcs11::pkcs11Error("C_OpenSession", rv));
    CK_TOKEN_INFO token{};
    // Token information is read afresh, not taken from the record. Its URI must equal the one the
    // identity was listed under, so a different card in the same slot is refused as not present.
    if ((rv = f->C_GetTokenInfo(record.slot, &token)) != CKR_OK) return fail(pkcs11::pkcs11Error("C_GetTokenInfo", rv));
    if (pkcs11::tokenURI(token) != record.tokenURI)
        return fail(pkcs11::pkcs11Error("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT));

    // 2. The user's PIN (or approval), then the login.
    if (!prompt_) return fail(promptError(kLAErrorSystemCancel, "No prompt to ask the user"));
    // The request carries what the prompt shows and the token's PIN bounds. Whether a PIN is
    // needed, and whether it is entered on the device, stay fixed for the whole loop.
    PinRequest request;
    request.site = site_;
    request.certificateSubject = record.subject;
    request.certificateIssuer = record.issuer;
    request.tokenLabel = record.tokenLabel;
    request.minimumPinLength = token.ulMinPinLen;
    request.maximumPinLength = token.ulMaxPinLen;
    request.needsPin = (token.flags & CKF_LOGIN_REQUIRED) != 0;
    request.protectedPath = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    SecretBuffer pin;
    // Repeats until a login succeeds, the user cancels, the PIN locks or another error ends it.
    // Each pass refreshes the warning flags from the latest token information.
    for (;;) {
        request.countLow = token.flags & CKF_USER_PIN_COUNT_LOW;
        request.finalTry = token.flags & CKF_USER_PIN_FINAL_TRY;
        // A locked PIN is reported before asking, so no entry is requested for a token that cannot
        // accept one.
        if (request.needsPin && (token.flags & CKF_USER_PIN_LOCKED)) {
            prompt_->showPinLocked(request);
            return fail(promptError(kLAErrorAuthenticationFailed, "The token's PIN is locked"));
        }
        PinAnswer answer = prompt_->askForPin(request);
        // Every outcome other than an entry counts as the user canceling, except a missing
        // display.
        if (answer.outcome == PinOutcome::NoDisplay) return fail(promptError(kLAErrorSystemCancel, "No display"));
        if (answer.outcome != PinOutcome::Entered) return fail(promptError(kLAErrorUserCancel, "Canceled by the user"));
        // The token may have been swapped while the user answered: the PIN is
        // only ever sent to the token it was asked for.
        CK_TOKEN_INFO now{};
        if ((rv = f->C_GetTokenInfo(record.slot, &now)) != CKR_OK)
            return fail(pkcs11::pkcs11Error("C_GetTokenInfo", rv));
        if (pkcs11::tokenURI(now) != record.tokenURI)
            return fail(pkcs11::pkcs11Error("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT));
        // Without a login requirement the answer only approves the use, and no PIN is sent.
        if (!request.needsPin) break;  // approval of a key that needs no login
        if (request.protectedPath) {
            // With a protected authentication path the PIN is entered on the device, so C_Login
            // gets none.
            rv = session.login(CKU_USER, nullptr, 0);
        } else {
            pin = std::move(answer.pin);
            // A bound of 0 means the token states none. A PIN outside the bounds fails here,
            // before C_Login is called.
            const bool inRange = (token.ulMinPinLen == 0 || pin.size() >= token.ulMinPinLen) &&
                                 (token.ulMaxPinLen == 0 || pin.size() <= token.ulMaxPinLen);
            if (!inRange) return fail(pkcs11::pkcs11Error("C_Login", CKR_PIN_LEN_RANGE));
            rv = session.login(CKU_USER, pin.text().data(), pin.size());
        }
        // A session that is already logged in counts as success.
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) break;
        // The wrong PIN is wiped before the next prompt.
        pin.clear();
        if (rv == CKR_PIN_LOCKED) {
            prompt_->showPinLocked(request);
            return fail(promptError(kLAErrorAuthenticationFailed, "The token's PIN is locked"));
        }
        if (rv != CKR_PIN_INCORRECT) return fail(pkcs11::pkcs11Error("C_Login", rv));
        // Shown again with the token's warnings; only the user's next entry is sent.
        request.previousPinIncorrect = true;
        // Fresh token information lets the next pass see count-low, final-try and locked flags
        // raised by the failed attempt.
        if ((rv = f->C_GetTokenInfo(record.slot, &token)) != CKR_OK)
            return fail(pkcs11::pkcs11Error("C_GetTokenInfo", rv));
    }
    // The PIN stays only as long as an always-authenticate key may need it.

    // 3. The private key with the certificate's id and type, able to sign.
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = mechanism->pkcs11KeyType;
    CK_BBOOL yes = CK_TRUE;
    // Copied because the attribute needs a non-const pointer and the record is reached through a
    // const reference.
    Data id = *record.id;
    // The key must share the certificate's id, have the mechanism's key type and permit signing;
    // only the first match is used.
    auto keys = session.findObjects({{CKA_CLASS, &keyClass, sizeof(keyClass)},
                                     {CKA_ID, id.data(), id.size()},
                                     {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
                                     {CKA_SIGN, &yes, sizeof(yes)}},
                                    &rv, 1);
    if (rv != CKR_OK) return fail(pkcs11::pkcs11Error("C_FindObjects", rv));
    if (keys.empty()) return fail(pkcs11::pkcs11Error("C_FindObjects", CKR_KEY_HANDLE_INVALID));

    // 4. The operation, and the context login of an always-authenticate key.
    CK_MECHANISM ckMechanism{mechanism->type, nullptr, 0};
    // C_SignInit comes first because a context-specific login applies to the operation it starts.
    if ((rv = f->C_SignInit(session.handle(), &ckMechanism, keys[0])) != CKR_OK)
        return fail(pkcs11::pkcs11Error("C_SignInit", rv));
    // Only keys on tokens that need a login are checked for CKA_ALWAYS_AUTHENTICATE. Such a key
    // needs the PIN again, which is why the PIN is kept until here.
    if (request.needsPin && session.boolAttribute(keys[0], CKA_ALWAYS_AUTHENTICATE) == true) {
        rv = request.protectedPath ? session.login(CKU_CONTEXT_SPECIFIC, nullptr, 0)
                                   : session.login(CKU_CONTEXT_SPECIFIC, pin.text().data(), pin.size());
        if (rv != CKR_OK) return fail(pkcs11::pkcs11Error("C_Login", rv));
    }
    // The PIN is wiped once no further login can use it.
    pin.clear();

    // 5. The signature (a digest in a DigestInfo for RSA, the bare digest for ECDSA).
    Data input = mechanism->digestInfoPrefix;
    // For RSA the input is the prefix then the digest; for ECDSA the prefix is empty and the input
    // is the digest alone.
    input.insert(input.end(), dataToSign.begin(), dataToSign.end());
    CK_ULONG length = 0;
    // The first call, with no buffer, asks the token for the signature length.
    if ((rv = f->C_Sign(session.handle(), input.data(), input.size(), nullptr, &length)) != CKR_OK)
        return fail(pkcs11::pkcs11Error("C_Sign", rv));
    // A reported length of zero or above kMaximumAttributeLength counts as a token failure, before
    // any buffer is allocated.
    if (length == 0 || length > pkcs11::kMaximumAttributeLength)
        return fail(pkcs11::pkcs11Error("C_Sign", CKR_FUNCTION_FAILED));
    Data signature(length);
    // The second call writes the signature and may report a shorter length, which the resize below
    // keeps.
    if ((rv = f->C_Sign(session.handle(), input.data(), input.size(), signature.data(), &length)) != CKR_OK)
        return fail(pkcs11::pkcs11Error("C_Sign", rv));
    if (length > signature.size()) return fail(pkcs11::pkcs11Error("C_Sign", CKR_FUNCTION_FAILED));
    signature.resize(length);
    // RSA signatures are returned as the token wrote them; ECDSA ones are turned from r|s into
    // DER.
    if (mechanism->type != CKM_ECDSA) return signature;
    auto der = derSignature(signature);
    if (!der) return fail(pkcs11::pkcs11Error("C_Sign", CKR_FUNCTION_FAILED));
    return der;
}

}  // namespace nuv
