# Tests of the certificate, process and domain checks, the identity
# parameters and the host.

nuv_add_test(device_trust_certificate_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/CertificateCheckTests.cpp"
  LINKS NuvDeviceTrustCore NuvCertificatePkcs11 NuvSoftHsmTesting NuvPlatformTesting OpenSSL::Crypto)

nuv_add_test(device_trust_process_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ProcessCheckTests.cpp"
  LINKS NuvDeviceTrustCore NuvProcessList NuvCodeSigning NuvTestAuthority NuvPlatformTesting)
target_compile_definitions(device_trust_process_tests PRIVATE NUV_CODESIGN_TOOL="$<TARGET_FILE:nuv-codesign>")
add_dependencies(device_trust_process_tests nuv-codesign)

nuv_add_test(device_trust_domain_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/DomainCheckTests.cpp"
  LINKS NuvDeviceTrustCore NuvPlatformTesting)

nuv_add_test(device_trust_host_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/HostTests.cpp"
  LINKS NuvDeviceTrustHost NuvPlatformTesting)
