# The PKCS#11 layer on p11-kit, the smart-card ports' adapters on it, and the
# scripted fakes (a PIN prompt, an in-process PKCS#11 module).

nuv_add_library(NuvPkcs11
  SOURCES linux/Pkcs11.cpp
  PUBLIC_LINKS NuvPlatform PkgConfig::P11KIT)

nuv_add_library(NuvSmartCardPkcs11
  SOURCES linux/Pkcs11Identities.cpp linux/Pkcs11Signing.cpp
  PUBLIC_LINKS NuvPkcs11 OpenSSL::Crypto)

nuv_add_library(NuvSmartCardTesting
  SOURCES testing/ScriptedPkcs11.cpp
  PUBLIC_LINKS PkgConfig::P11KIT)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_pkcs11_softhsm_tests
    SOURCES tests/Pkcs11SoftHsmTests.cpp
    LINKS NuvSmartCardPkcs11 LirvaneSmartCard Mardel)
  nuv_add_test(platform_pkcs11_scripted_tests
    SOURCES tests/Pkcs11ScriptedTests.cpp tests/Pkcs11KeptModuleListTests.cpp
    LINKS NuvSmartCardPkcs11 NuvSmartCardTesting LirvaneSmartCard NuvPlatformTesting)
endif()

if(NUV_BUILD_TESTS)
  nuv_add_benchmark(platform_smartcard_benchmarks SOURCES benchmarks/SmartCardListBenchmark.cpp
    LINKS NuvSmartCardPkcs11 LirvaneSmartCard nlohmann_json::nlohmann_json)
endif()

# The certificate queries of the device checks on the same layer.
nuv_add_library(NuvCertificatePkcs11
  SOURCES linux/Pkcs11CertificateKeychain.cpp
  PUBLIC_LINKS NuvSmartCardPkcs11 OpenSSL::Crypto)

nuv_add_library(NuvSoftHsmTesting
  SOURCES testing/SoftHsmTokens.cpp
  PUBLIC_LINKS NuvPkcs11 NuvTestAuthority OpenSSL::Crypto)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_certificate_keychain_tests
    SOURCES tests/Pkcs11CertificateKeychainTests.cpp
    LINKS NuvCertificatePkcs11 NuvSoftHsmTesting)
endif()
