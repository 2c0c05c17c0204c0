/*
 * Serves the signing identities of PKCS#11 tokens to the security API and lists the tokens
 * present. makeServices loads one module list and hands it to both a Pkcs11SecurityAPI and a
 * Pkcs11TokenWatcher. The watcher names tokens by URI, and SecItemCopyMatchingHelper takes such a
 * URI, opens a session on the matching slot and builds one Pkcs11Identity for each certificate
 * whose key can sign. Each identity's record holds the module list, function list, slot and facts
 * read from the certificate, so the later certificate, key and attribute calls work from the
 * record without reading the token again.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/linux/Pkcs11SmartCard.h"

namespace nuv {

using namespace security;

namespace {

// What the listing reads of a certificate.
struct CertificateFacts {
    // Holds the security API's key type text for RSA or EC keys and stays empty for any other kind
    // of key.
    std::string keyType;
    int keyBits = 0;
    // Stays true when the certificate has no key-usage extension; otherwise it needs digital
    // signature or non-repudiation.
    bool allowsSigning = true;  // by its key usage, when it has one
    std::string subject, issuer, commonName;
};

// OpenSSL's one-line form of a name, made valid UTF-8; empty when the name is null or OpenSSL
// returns nothing.
std::string nameText(const X509_NAME* name) {
    if (!name) return {};
    char* line = X509_NAME_oneline(name, nullptr, 0);
    std::string text = line ? pkcs11::validUtf8(line) : std::string();
    OPENSSL_free(line);
    return text;
}

// Reads key type, bit size, signing usage, subject, issuer and common name from the DER; none when
// the bytes do not parse.
std::optional<CertificateFacts> readCertificate(const Data& der) {
    const unsigned char* at = der.data();
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    if (!certificate) return std::nullopt;
    CertificateFacts facts;
    if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
        const int id = EVP_PKEY_get_base_id(key);
        if (id == EVP_PKEY_RSA) facts.keyType = kSecAttrKeyTypeRSA;
        if (id == EVP_PKEY_EC) facts.keyType = kSecAttrKeyTypeECSECPrimeRandom;
        facts.keyBits = EVP_PKEY_get_bits(key);
    }
    // X509_get_key_usage returns UINT32_MAX when the certificate carries no key usage, and in that
    // case allowsSigning keeps its default.
    const std::uint32_t usage = X509_get_key_usage(certificate);
    if (usage != UINT32_MAX) facts.allowsSigning = (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
    facts.subject = nameText(X509_get_subject_name(certificate));
    facts.issuer = nameText(X509_get_issuer_name(certificate));
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // Only the first common-name entry of the subject is used. A conversion that fails or gives
    // zero bytes leaves commonName empty.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length > 0) facts.commonName = pkcs11::validUtf8({reinterpret_cast<char*>(utf8), std::size_t(length)});
        OPENSSL_free(utf8);
    }
    X509_free(certificate);
    return facts;
}

// Result codes meaning the token or slot has gone; callers report these as nothing found rather
// than as an error.
bool isDepartedToken(CK_RV rv) {
    return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID;
}

template <class T>
const T* entry(const Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.get<T>();
}

}  // namespace

// Maps a CK_RV onto a status by a plain cast, so the PKCS#11 code can be read back from the
// status.
OSStatus statusOf(CK_RV rv) {
    if (rv == CKR_OK) return errSecSuccess;
    const auto status = static_cast<OSStatus>(rv);
    // A vendor code that would read as success or as "nothing found" is a general failure.
    return status == errSecSuccess || status == errSecItemNotFound ? static_cast<OSStatus>(CKR_GENERAL_ERROR) : status;
}

// The slots that can hold identities: initialised tokens not served by a trust-policy module. The
// watcher, the identity query and the certificate keychain all choose their slots through it.
std::vector<pkcs11::TokenSlot> identityTokenSlots(const pkcs11::ModuleList& modules) {
    std::vector<pkcs11::TokenSlot> slots;
    for (const pkcs11::TokenSlot& slot : pkcs11::tokenSlots(modules))
        if (!slot.module->trustPolicy && (slot.info.flags & CKF_TOKEN_INITIALIZED)) slots.push_back(slot);
    return slots;
}

std::vector<std::string> Pkcs11TokenWatcher::tokenIDs() const {
    std::vector<std::string> ids;
    // A module list that failed to load shows no tokens.
    if (!modules_) return ids;
    for (const pkcs11::TokenSlot& slot : identityTokenSlots(*modules_)) ids.push_back(pkcs11::tokenURI(slot.info));
    return ids;
}

Pkcs11SecurityAPI::Pkcs11SecurityAPI(std::shared_ptr<pkcs11::ModuleList> modules, std::shared_ptr<PinPrompt> prompt,
                                     std::optional<std::string> site)
    : modules_(std::move(modules)), prompt_(std::move(prompt)), site_(std::move(site)) {}

// Serves only a kSecClassIdentity query with kSecAttrCanSign true and a kSecAttrTokenID. Anything
// else, or a missing module list, is refused with CKR_ARGUMENTS_BAD.
OSStatus Pkcs11SecurityAPI::SecItemCopyMatchingHelper(const Dictionary& query, Value* result) {
    const std::string* cls = entry<std::string>(query, kSecClass);
    const bool* canSign = entry<bool>(query, kSecAttrCanSign);
    const std::string* tokenID = entry<std::string>(query, kSecAttrTokenID);
    // Only the identity query of the listing is answered.
    if (!cls || *cls != kSecClassIdentity || !canSign || !*canSign || !tokenID || !modules_)
        return static_cast<OSStatus>(CKR_ARGUMENTS_BAD);

    const pkcs11::TokenSlot* token = nullptr;
    const auto slots = identityTokenSlots(*modules_);
    // The token is found by comparing URIs; when two slots show the same URI, the later one is
    // used. `token` points into `slots`, which lives until the method returns.
    for (const pkcs11::TokenSlot& slot : slots)
        if (pkcs11::tokenURI(slot.info) == *tokenID) token = &slot;
    if (!token) return errSecItemNotFound;

    CK_RV rv = CKR_OK;
    pkcs11::Session session(token->module->functions, token->slot, &rv);
    // A token removed since it was listed reports nothing found; other session failures keep their
    // PKCS#11 code.
    if (rv != CKR_OK) return isDepartedToken(rv) ? errSecItemNotFound : statusOf(rv);

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    auto certificates = session.findObjects({{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                             {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}},
                                            &rv);
    if (rv != CKR_OK) return isDepartedToken(rv) ? errSecItemNotFound : statusOf(rv);

    // Read from the token information taken when the slots were listed, not from the session.
    const bool loginRequired = token->info.flags & CKF_LOGIN_REQUIRED;
    Array items;
    for (CK_OBJECT_HANDLE object : certificates) {
        auto der = session.attribute(object, CKA_VALUE);
        if (!der || der->empty()) continue;
        auto facts = readCertificate(*der);
        if (!facts) continue;
        auto record = std::make_shared<Pkcs11IdentityRecord>();
        record->id = session.attribute(object, CKA_ID);
        // An empty id is treated as no id, since it cannot pair the certificate with a key.
        if (record->id && record->id->empty()) record->id.reset();

        // It can sign when its key can; a key the token hides until login
        // counts when the certificate's key usage allows signing.
        if (record->id) {
            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            // At most one key with this id is looked for. A failed search, unless the token has
            // gone, is treated like a search that found nothing.
            auto keys = session.findObjects({{CKA_CLASS, &keyClass, sizeof(keyClass)},
                                             {CKA_ID, record->id->data(), record->id->size()}},
                                            &rv, 1);
            if (rv != CKR_OK && isDepartedToken(rv)) return errSecItemNotFound;
            if (!keys.empty()) {
                // A visible key must carry CKA_SIGN true; an absent or unreadable flag leaves the
                // certificate out.
                if (session.boolAttribute(keys[0], CKA_SIGN) != true) continue;
            } else if (!loginRequired || !facts->allowsSigning) {
                continue;
            }
        } else if (!loginRequired || !facts->allowsSigning) {
            continue;
        }

        // The certificate object's label, made valid UTF-8; when it is absent or empty, the
        // subject's common name is shown instead.
        auto labelBytes = session.attribute(object, CKA_LABEL);
        std::string label = labelBytes ? pkcs11::validUtf8({reinterpret_cast<const char*>(labelBytes->data()),
                                                            labelBytes->size()})
                                       : std::string();
        if (label.empty()) label = facts->commonName;

        auto certificate = std::make_shared<Pkcs11Certificate>();
        certificate->der = std::move(*der);
        // The record keeps the module list alive, so the function list and slot it stores stay
        // usable for signing after the query returns.
        record->modules = modules_;
        record->functions = token->module->functions;
        record->slot = token->slot;
        // The URI is kept so that signing can check the slot still holds the same token.
        record->tokenURI = *tokenID;
        record->tokenLabel = pkcs11::paddedText(token->info.label, sizeof(token->info.label));
        record->certificate = std::move(certificate);
        record->keyType = facts->keyType;
        record->keyBits = facts->keyBits;
        record->subject = facts->subject;
        record->issuer = facts->issuer;
        auto identity = std::make_shared<Pkcs11Identity>();
        identity->record = std::move(record);
        Dictionary item;
        item.emplace(kSecAttrLabel, Value(std::move(label)));
        item.emplace(kSecValueRef, Value(ObjectRef(std::move(identity))));
        items.emplace_back(std::move(item));
    }
    if (items.empty()) return errSecItemNotFound;
    *result = Value(std::move(items));
    return errSecSuccess;
}

OSStatus Pkcs11SecurityAPI::SecIdentityCopyCertificateHelper(const SecIdentityProtocol& identity,
                                                             SecCertificateRef* certificateRef) {
    // Only identities built here are recognised; any other kind reports nothing found.
    auto held = std::dynamic_pointer_cast<const Pkcs11Identity>(identity.identityRef());
    if (!held || !held->record) return errSecItemNotFound;
    *certificateRef = held->record->certificate;
    return errSecSuccess;
}

std::optional<Data> Pkcs11SecurityAPI::SecCertificateCopyDataHelper(const SecCertificateRef& certificate) {
    auto held = std::dynamic_pointer_cast<const Pkcs11Certificate>(certificate);
    if (!held) return std::nullopt;
    return held->der;
}

OSStatus Pkcs11SecurityAPI::SecIdentityCopyPrivateKeyHelper(const SecIdentityRef& identityRef, SecKeyRef* privateKeyRef) {
    auto held = std::dynamic_pointer_cast<const Pkcs11Identity>(identityRef);
    // A certificate without an id has no key to pair with.
    if (!held || !held->record || !held->record->id) return errSecItemNotFound;
    auto key = std::make_shared<Pkcs11Key>();
    key->record = held->record;
    *privateKeyRef = std::move(key);
    return errSecSuccess;
}

// Accepts only bytes that parse as a certificate, and keeps a copy of them.
SecCertificateRef Pkcs11SecurityAPI::SecCertificateCreateWithDataHelper(const Data& data) {
    if (!readCertificate(data)) return nullptr;
    auto certificate = std::make_shared<Pkcs11Certificate>();
    certificate->der = data;
    return certificate;
}

Value Pkcs11SecurityAPI::SecKeyCopyAttributesHelper(const SecKeyRef& key) {
    auto held = std::dynamic_pointer_cast<const Pkcs11Key>(key);
    // A key not built here yields an empty value. A key type other than RSA or EC leaves the
    // dictionary empty.
    if (!held || !held->record) return Value{};
    Dictionary attributes;
    if (!held->record->keyType.empty()) attributes[kSecAttrKeyType] = held->record->keyType;
    return attributes;
}

Pkcs11SmartCardPlatform::Pkcs11SmartCardPlatform(std::shared_ptr<PinPrompt> prompt, ModuleLoader loader)
    : prompt_(std::move(prompt)), loader_(std::move(loader)) {}

SmartCardServices Pkcs11SmartCardPlatform::makeServices(const std::optional<std::string>& origin) {
    // Loaded for each core and finalised when its last user goes; a list that
    // fails to load shows no token.
    std::shared_ptr<pkcs11::ModuleList> modules = loader_ ? loader_() : pkcs11::ModuleList::loadConfigured();
    return {std::make_shared<Pkcs11SecurityAPI>(modules, prompt_, origin),
            std::make_shared<Pkcs11TokenWatcher>(modules)};
}

}  // namespace nuv
