/*
 * Wraps one signing identity found on a token. The constructor copies the private key at once, so
 * an identity whose key cannot be read is never built. The certificate is copied and
 * base64-encoded only when asked for. Listing responses wrap each identity, absorbing certificate
 * failures, and serialize the wrappers into a JSON object keyed by each identity's label.
 */
#include "Lirvane/SmartCard/NuvSmartCardCore.h"

#include "Lirvane/SmartCard/SmartCardLogger.h"
#include "Lirvane/Utilities/Base64.h"

namespace nuv {

using namespace security;

Identity::Identity(const std::string& labelID, const std::string& tokenID,
                   std::shared_ptr<SecIdentityProtocol> identityRef, std::shared_ptr<SecurityAPIProtocol> securityAPI,
                   std::shared_ptr<SmartCardMetricsWrapperProtocol> metricsWrapper)
    : identityRef_(std::move(identityRef)),
      securityAPI_(std::move(securityAPI)),
      metricsWrapper_(std::move(metricsWrapper)) {
    // Copying the key here makes construction throw keyNotFound when the private key cannot be
    // copied; the storage listing catches that and drops the item.
    keyRef_ = initKey(identityRef_->identityRef(), securityAPI_, metricsWrapper_);
    // Joins the item label and the token ID with a semicolon, so Auth and tok7 give Auth;tok7.
    // This composite is the ID that a sign request must send.
    label_ = labelID + ";" + tokenID;
    SC_LOG_DEBUG("Identity: Successfully initialized identity with label: {}", label_);
}

std::shared_ptr<Key> Identity::initKey(const SecIdentityRef& identityRef,
                                       const std::shared_ptr<SecurityAPIProtocol>& securityAPI,
                                       const std::shared_ptr<SmartCardMetricsWrapperProtocol>& metricsWrapper) {
    SC_LOG_DEBUG("Identity: Initializing key from SecIdentity");
    SecKeyRef key;
    const OSStatus status = securityAPI->SecIdentityCopyPrivateKeyHelper(identityRef, &key);
    if (status != errSecSuccess) {
        SC_LOG_ERROR("Identity: Failed to copy private key, status: {}", status);
        throw SmartCardFailure(SmartCardError::keyNotFound);
    }
    SC_LOG_DEBUG("Identity: Successfully initialized key");
    return std::make_shared<Key>(std::move(key), securityAPI, metricsWrapper);
}

std::shared_ptr<Key> Identity::getKey() const {
    SC_LOG_DEBUG("Identity: Getting key for identity: {}", label_);
    // The constructor either sets keyRef_ or throws, so the cached key is the normal path. The
    // fallback builds a fresh Key on each call and does not store it.
    if (keyRef_) {
        SC_LOG_DEBUG("Identity: Using existing key reference for identity: {}", label_);
        return keyRef_;
    }
    SC_LOG_DEBUG("Identity: Initializing new key for identity: {}", label_);
    return initKey(identityRef_->identityRef(), securityAPI_, metricsWrapper_);
}

std::string Identity::getCertificate() const {
    SC_LOG_DEBUG("Identity: Getting certificate for identity: {}", label_);
    SecCertificateRef certificate;
    const OSStatus status = securityAPI_->SecIdentityCopyCertificateHelper(*identityRef_, &certificate);
    // A success status with a null certificate is handled the same way as a failed copy.
    if (status != errSecSuccess || !certificate) {
        SC_LOG_ERROR("Identity: Failed to copy certificate for identity {}, status: {}", label_, status);
        throw SmartCardFailure(SmartCardError::identityNotFound);
    }
    auto data = securityAPI_->SecCertificateCopyDataHelper(certificate);
    if (!data) {
        SC_LOG_ERROR("Identity: Failed to copy certificate data for identity {}", label_);
        metricsWrapper_->recordUnexpectedExceptionMetric(
            "Identity.getCertificate",
            "Context: SecCertificateCopyDataHelper failed for identity: " + label_ +
                ", Details: Failed to copy certificate data, SecCertificateCopyDataHelper returned nil");
        throw SmartCardFailure(SmartCardError::unknownError);
    }
    SC_LOG_DEBUG("Identity: Successfully got certificate for identity: {}", label_);
    return Base64::base64EncodedString(*data);
}

IdentityWrapper::IdentityWrapper(const Identity& identity) {
    SC_LOG_DEBUG("IdentityWrapper: Creating wrapper for identity: {}", identity.label());
    try {
        certificate = identity.getCertificate();
        SC_LOG_DEBUG("IdentityWrapper: Successfully got certificate for identity: {}", identity.label());
    } catch (const std::exception& e) {
        SC_LOG_ERROR("IdentityWrapper: Failed to get certificate for identity {}: {}", identity.label(), e.what());
        // Any failure leaves the certificate empty instead of propagating, so one unreadable
        // certificate does not fail the whole listing.
        certificate.clear();
    }
}

ListIdentitiesResponse::ListIdentitiesResponse(const std::vector<std::shared_ptr<Identity>>& list) {
    // Keyed by label with insert_or_assign, so when two identities share a label the later one
    // wins. The logged count is the input size and can exceed the number of entries kept.
    for (const auto& identity : list) identities.insert_or_assign(identity->label(), IdentityWrapper(*identity));
    SC_LOG_DEBUG("ListIdentitiesResponse: Created with {} identities", list.size());
}

nlohmann::json ListIdentitiesResponse::toJSON() const {
    nlohmann::json map = nlohmann::json::object();
    // The result has the shape {"identities": {label: {"certificate": text}}}, with an empty inner
    // object when there are no identities.
    for (const auto& [label, wrapper] : identities) map[label] = {{"certificate", wrapper.certificate}};
    return {{"identities", std::move(map)}};
}

}  // namespace nuv
