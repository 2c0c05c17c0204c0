/*
 * Sets up SoftHSM2 for one test in a private folder and writes objects into its tokens. The
 * constructor writes the configuration and sets SOFTHSM2_CONF for the whole process, which
 * addToken's softhsm2-util run and the module loaded by load then follow. put loads the module on
 * each call, finds the token by label, logs in as user, and creates a certificate object and
 * optionally an EC private key under one id. The destructor removes the folder, ignoring errors.
 */
#include "platform/testing/SoftHsmTokens.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include <p11-kit/p11-kit.h>
#include <algorithm>
#include <fstream>
#include <vector>

namespace nuv::testing {

namespace fs = std::filesystem;

// An empty string when encoding fails.
std::string derOf(const TestIdentity& identity) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(identity.certificate.get(), &der);
    std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)) : "";
    OPENSSL_free(der);
    return bytes;
}

SoftHsmTokens::SoftHsmTokens(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_ / "tokens");
    std::ofstream(folder_ / "softhsm2.conf") << "directories.tokendir = " << (folder_ / "tokens").string()
                                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").c_str(), 1);
}

SoftHsmTokens::~SoftHsmTokens() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

bool SoftHsmTokens::addToken(const std::string& label) {
    // The label is wrapped in single quotes for the shell; output is discarded and only the exit
    // status counts.
    const std::string command = "softhsm2-util --init-token --free --label '" + label +
                                "' --so-pin 12345678 --pin " + kPin + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::shared_ptr<pkcs11::ModuleList> SoftHsmTokens::load(Error* error) {
    return pkcs11::ModuleList::loadFiles({{kSoftHsmModule, "", false}}, error);
}

bool SoftHsmTokens::put(const std::string& tokenLabel, const TestIdentity& identity, const std::string& id,
                        bool withKey, bool keyHiddenUntilLogin) {
    auto modules = load();
    if (!modules) return false;
    for (const pkcs11::TokenSlot& slot : pkcs11::tokenSlots(*modules)) {
        // The first token whose space-padded label matches is used; with none, put returns false.
        if (pkcs11::paddedText(slot.info.label, sizeof slot.info.label) != tokenLabel) continue;
        CK_FUNCTION_LIST* f = slot.module->functions;
        CK_SESSION_HANDLE session = 0;
        if (f->C_OpenSession(slot.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return false;
        // 6 is the length of kPin.
        const CK_RV login = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6);
        // A failed login is printed, the objects are skipped, and the session is still logged out
        // and closed below.
        if (login != CKR_OK) std::fprintf(stderr, "C_Login: %s\n", p11_kit_strerror(login));
        bool ok = login == CKR_OK;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::string der = derOf(identity);
        // The id serves as both CKA_ID and CKA_LABEL of both objects, so certificate and key pair
        // up.
        std::string label = id;
        std::string keyId = id;
        unsigned char* subjectDer = nullptr;
        const int subjectLength = i2d_X509_NAME(X509_get_subject_name(identity.certificate.get()), &subjectDer);
        // A negative encoding length gives an empty subject instead of a huge size.
        std::string subject(reinterpret_cast<char*>(subjectDer), static_cast<std::size_t>(std::max(subjectLength, 0)));
        OPENSSL_free(subjectDer);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &no, sizeof no},
                                      {CKA_VALUE, der.data(), der.size()},
                                      {CKA_SUBJECT, subject.data(), subject.size()},
                                      {CKA_ID, keyId.data(), keyId.size()},
                                      {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE object = 0;
        if (ok) {
            const CK_RV rv = f->C_CreateObject(session, certificate, std::size(certificate), &object);
            if (rv != CKR_OK) std::fprintf(stderr, "C_CreateObject (certificate): %s\n", p11_kit_strerror(rv));
            ok = rv == CKR_OK;
        }
        if (ok && withKey) {
            BIGNUM* scalar = nullptr;
            // The key's private scalar, written below as exactly 32 big-endian bytes; a scalar
            // that does not fit in 32 bytes fails the padding and the key is not written.
            ok = EVP_PKEY_get_bn_param(identity.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1;
            std::vector<unsigned char> value(32);
            ok = ok && BN_bn2binpad(scalar, value.data(), 32) == 32;
            BN_free(scalar);
            unsigned char p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_KEY_TYPE ec = CKK_EC;
            // A hidden key gets CKA_PRIVATE true, so it can only be found after a login.
            CK_BBOOL hidden = keyHiddenUntilLogin ? CK_TRUE : CK_FALSE;
            CK_ATTRIBUTE key[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                  {CKA_KEY_TYPE, &ec, sizeof ec},
                                  {CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_PRIVATE, &hidden, sizeof hidden},
                                  {CKA_SENSITIVE, &yes, sizeof yes},
                                  {CKA_SIGN, &yes, sizeof yes},
                                  {CKA_EC_PARAMS, p256, sizeof p256},
                                  {CKA_SUBJECT, subject.data(), subject.size()},
                                  {CKA_VALUE, value.data(), value.size()},
                                  {CKA_ID, keyId.data(), keyId.size()},
                                  {CKA_LABEL, label.data(), label.size()}};
            // Skipped when reading the scalar failed.
            if (ok) {
                const CK_RV rv = f->C_CreateObject(session, key, std::size(key), &object);
                if (rv != CKR_OK) std::fprintf(stderr, "C_CreateObject (key): %s\n", p11_kit_strerror(rv));
                ok = rv == CKR_OK;
            }
        }
        // Logout and close run whatever happened before, and their results are ignored.
        f->C_Logout(session);
        f->C_CloseSession(session);
        return ok;
    }
    return false;
}

}  // namespace nuv::testing
