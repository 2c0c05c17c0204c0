# Text, dictionary and data utilities of the cloud client: masking of secrets
# for logs, type-checked JSON reads, Base64 and one-shot AES.

nuv_add_library(NuvUtilities
  SOURCES
    Utilities/NUVUtils.cpp
    Utilities/Base64.cpp
    Utilities/AES.cpp
  PUBLIC_LINKS nlohmann_json::nlohmann_json
  PRIVATE_LINKS NuvPlatform OpenSSL::Crypto)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_utilities_tests
    SOURCES tests/UtilitiesTests.cpp
    LINKS NuvUtilities OpenSSL::Crypto)
endif()
