# The extension's socket: frames, requests, the service loop and the client
# that plays the system.
nuv_add_library(NuvFinderExtensionWire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExtensionWire.cpp
  PUBLIC_LINKS NuvCommonJson NuvPlatform nlohmann_json::nlohmann_json)

nuv_add_library(NuvFinderExtensionService
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExtensionService.cpp
  PUBLIC_LINKS NuvFinderExtensionWire NuvPlatform Mardel Threads::Threads
  PRIVATE_LINKS fmt::fmt)

nuv_add_library(NuvFinderExtensionClient
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExtensionClient.cpp
  PUBLIC_LINKS NuvFinderExtensionWire NuvPlatform)

if(NUV_BUILD_TESTS)
  nuv_add_test(finder_extension_socket_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ExtensionSocketTests.cpp
    LINKS NuvFinderExtensionService NuvFinderExtensionClient)
endif()

nuv_add_fuzzer(finder_extension_wire_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/ExtensionWireFuzzer.cpp
  LINKS NuvFinderExtensionWire
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds)
