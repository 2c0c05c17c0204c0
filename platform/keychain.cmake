# The keychain port, its Secret Service adapter and its in-memory fake.

nuv_add_library(NuvKeychainPort
  SOURCES Keychain.cpp
  PUBLIC_LINKS NuvPlatform)

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
nuv_add_library(NuvKeychain
  SOURCES linux/SecretServiceKeychain.cpp
  PUBLIC_LINKS NuvKeychainPort
  PRIVATE_LINKS PkgConfig::LIBSECRET)

nuv_add_library(NuvKeychainTesting
  SOURCES testing/MemoryKeychain.cpp
  PUBLIC_LINKS NuvKeychainPort)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_keychain_tests
    SOURCES tests/KeychainSecretServiceTests.cpp
    LINKS NuvKeychain PkgConfig::LIBSECRET)
  nuv_add_test(platform_keychain_locked_tests
    SOURCES tests/KeychainLockedTests.cpp
    LINKS NuvKeychain PkgConfig::LIBSECRET)
  nuv_add_test(platform_keychain_unavailable_tests
    SOURCES tests/KeychainUnavailableTests.cpp
    LINKS NuvKeychain)
  # A bus of its own with no keyring service, then one that fails.
  nuv_add_test(platform_keychain_service_error_tests
    SOURCES tests/KeychainServiceErrorTests.cpp
    LINKS NuvKeychain NuvChildProcesses)
endif()
