# The certificate, process and domain checks' needs, and the host program
# "Nuv Device Trust" with its tests.

pkg_check_modules(DT_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# Certificates and trust (OpenSSL), case folding and character classes (GLib).
target_link_libraries(NuvDeviceTrustCore PRIVATE OpenSSL::Crypto PkgConfig::DT_GLIB)

# What the host does on the bus, and its logger and ports: kept apart from
# main() for the tests.
nuv_add_library(NuvDeviceTrustHost
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/Host/DeviceTrustHost.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/Host/MardelHostLogger.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/Host/DeviceTrustPorts.cpp"
  PUBLIC_LINKS nuv_device_trust NuvPlatform Mardel
  PRIVATE_LINKS NuvCertificatePkcs11 NuvProcessList NuvCodeSigning NuvChildProcesses NuvPlatformFirewall
                NuvPlatformSystemInfo fmt::fmt)

nuv_add_app(NuvDeviceTrust
  NAME "Nuv Device Trust"
  IDENTIFIER "com.nuv.Nuv-Device-Trust"
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/Host/main.cpp"
  LINKS NuvDeviceTrustHost nuv_device_trust NuvPlatformQt NuvPlatformBus NuvCrashReporter Mardel Qt6::Core Qt6::DBus)

if(NUV_BUILD_TESTS)
  include("${CMAKE_CURRENT_LIST_DIR}/tests/host-tests.cmake")
endif()

# The certificate, process and domain checks' documents under libFuzzer
# (fuzzing build only).
nuv_add_fuzzer(device_trust_check_fuzzer
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/fuzz/CheckFuzzer.cpp"
  LINKS NuvDeviceTrustCore NuvCodeSigningTesting
  SEEDS "${CMAKE_CURRENT_LIST_DIR}/fuzz/check-seeds")
