# The keychain item classes of the cloud client (ZKKeychainItem and its
# generic and internet subclasses) over the platform's keychain port.
nuv_add_library(NuvKeychainItems
  SOURCES
    "Nuv API/ZKKeychainItem.cpp"
    "Nuv API/ZKGenericKeychainItem.cpp"
    "Nuv API/ZKInternetKeychainItem.cpp"
  PUBLIC_LINKS NuvKeychainPort Mardel
  PRIVATE_LINKS NuvUtilities)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_keychain_items_tests
    SOURCES tests/KeychainItemsTests.cpp
    LINKS NuvKeychainItems NuvKeychainTesting)
endif()
