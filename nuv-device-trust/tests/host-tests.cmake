# Tests of the certificate, process and domain checks, the identity
# parameters and the host.

nuv_add_test(device_trust_certificate_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/CertificateCheckTests.cpp"
  LINKS NuvDeviceTrustCore NuvCertificatePkcs11 NuvSoftHsmTesting NuvPlatformTesting OpenSSL::Crypto)
