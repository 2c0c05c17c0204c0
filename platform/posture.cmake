# The adapters only the device posture checks use that need Qt: firewalld's
# state on the system bus. The device-trust host installs them; the checks'
# library links no Qt.
nuv_add_library(NuvPlatformFirewall
  SOURCES linux/FirewalldService.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS Qt6::Core Qt6::DBus)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_firewalld_tests SOURCES tests/FirewalldServiceTests.cpp
               LINKS NuvPlatformFirewall NuvDeviceTrustCore NuvChildProcesses NuvPlatformTesting)
endif()
