# Code signatures: the port, its OpenSSL adapter and, for tests, a fake and the
# test certificate authority (which the TLS test server uses too).

nuv_add_library(NuvCodeSigning SHARED
  SOURCES
    CodeSigning.cpp
    linux/CodeSignatureFiles.cpp
    linux/OpenSslCodeSigning.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS OpenSSL::Crypto Threads::Threads)

nuv_add_library(NuvTestAuthority
  SOURCES testing/TestCertificateAuthority.cpp
  PUBLIC_LINKS OpenSSL::Crypto)

nuv_add_library(NuvCodeSigningTesting
  SOURCES testing/FakeCodeSigning.cpp
  PUBLIC_LINKS NuvCodeSigning)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_code_signing_tests
    SOURCES tests/CodeSigningTests.cpp tests/CodeRequirementTests.cpp
    LINKS NuvCodeSigning NuvTestAuthority NuvPlatformTesting OpenSSL::Crypto)
  target_compile_definitions(platform_code_signing_tests PRIVATE
    NUV_CODESIGN_TOOL="$<TARGET_FILE:nuv-codesign>")
  add_dependencies(platform_code_signing_tests nuv-codesign)

  nuv_add_benchmark(platform_code_signing_benchmarks SOURCES benchmarks/CodeSigningBenchmark.cpp
                    LINKS NuvCodeSigning NuvTestAuthority NuvPlatformTesting)
endif()
