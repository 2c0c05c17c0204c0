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

# The road through the server to the host, on the suite's fixed ports.
nuv_add_test(device_trust_road_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/RoadTests.cpp"
  LINKS NuvPlatformBus NuvPlatformQt NuvPlatformTesting Qt6::Core nlohmann_json::nlohmann_json
  TIMEOUT 300)
target_compile_definitions(device_trust_road_tests PRIVATE
  NUV_SERVER_EXECUTABLE="$<TARGET_FILE:NuvLocalComServer>"
  NUV_STANDIN_EXECUTABLE="$<TARGET_FILE:NuvServerDesktopStandIn>"
  NUV_DEVICE_TRUST_BUNDLE="${CMAKE_BINARY_DIR}/Applications/Nuv Device Trust.app")
add_dependencies(device_trust_road_tests NuvLocalComServer NuvServerDesktopStandIn NuvDeviceTrust nuv-open)
set_tests_properties(device_trust_road_tests PROPERTIES RESOURCE_LOCK nuv_server_ports)

nuv_add_benchmark(device_trust_benchmarks
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/../benchmarks/PostureDocumentBenchmark.cpp"
  LINKS NuvDeviceTrustHost NuvPlatformQt NuvChildProcesses Qt6::Core)

# The certificate, process and domain checks are part of the library's
# interface; their helpers are not.
add_test(NAME device_trust_check_exports
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/library-exports.sh" "$<TARGET_FILE:nuv_device_trust>"
    nuv::NUVCertificateCheck:: nuv::NUVPerDeviceCertificatePresentCheck:: nuv::NUVProcessRunningCheck::
    nuv::NUVDomainCheck:: nuv::NUVDeviceIDsInterface::getMacDeviceID)
add_test(NAME device_trust_check_helpers_hidden
  COMMAND bash -c "symbols=$(nm -D --defined-only -C \"$1\") && ! grep -E 'domainWildcardMatches|domainFromRealmList|domainFromSssdConfiguration|nuv::DeviceTrustHost' <<<\"$symbols\""
    _ "$<TARGET_FILE:nuv_device_trust>")
