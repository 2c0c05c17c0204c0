# The extension's principal class on its socket, its control entries, the
# program in Nuv Edit's bundle and the client beside it.
nuv_add_library(NuvFinderExtension
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FinderSync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FinderSyncService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExtensionControl.cpp
  PUBLIC_LINKS TessaroFinderSyncExtension NuvFinderExtensionService NuvPlatform
  PRIVATE_LINKS Mardel fmt::fmt)

# The session bus for the program and the client (Qt stays in here).
nuv_add_library(NuvFinderExtensionBus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BusActivation.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS Qt6::Core Qt6::DBus)

get_target_property(_nuv_edit_bundle NuvEdit NUV_BUNDLE_DIR)
nuv_add_app(NuvEditFinderExtension
  NAME "NuvEditFinderExtension"
  IDENTIFIER "com.Nuv.Nuv-Edit.NuvEditFinderExtension"
  BUNDLE_EXTENSION appex
  OUTPUT_DIRECTORY "${_nuv_edit_bundle}/Contents/PlugIns"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  RESOURCES ${PROJECT_SOURCE_DIR}/Lirvane/Resources/AppConfig.plist
  LINKS NuvFinderExtension NuvFinderExtensionBus NuvPlatformQt NuvHttp NuvCrashReporter Mardel
        Qt6::Core Qt6::DBus spdlog::spdlog)
add_dependencies(NuvEdit NuvEditFinderExtension)

get_target_property(_nuv_extension_bundle NuvEditFinderExtension NUV_BUNDLE_DIR)
pkg_check_modules(NUV_COLLAB_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(nuv-collab ${CMAKE_CURRENT_LIST_DIR}/nuv-collab/main.cpp)
nuv_project_target(nuv-collab)
target_include_directories(nuv-collab PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(nuv-collab PRIVATE NuvFinderExtensionClient NuvFinderExtensionBus NuvPlatform
                      PkgConfig::NUV_COLLAB_GIO Qt6::Core)
nuv_add_bundle_executable(NuvEditFinderExtension nuv-collab)

if(NUV_BUILD_TESTS)
  nuv_add_test(finder_extension_principal_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/FinderSyncTests.cpp
               LINKS NuvFinderExtension ${extension_test_links})
endif()

# The activation file that --enable writes, read by a private bus daemon.
if(NUV_BUILD_TESTS)
  nuv_add_test(finder_extension_activation_file_tests
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ActivationFileTests.cpp
               LINKS NuvFinderExtension NuvChildProcesses NuvPlatformTesting Qt6::Core)
endif()

# The installed program and its client on the test's private bus, against the
# cloud stand-in.
if(NUV_BUILD_TESTS)
  nuv_add_test(finder_extension_program_tests TIMEOUT 600
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ExtensionProgramTests.cpp
               LINKS NuvFinderExtensionClient NuvFinderExtension NuvChildProcesses NuvKeychain
                     ${extension_test_links})
  target_compile_definitions(finder_extension_program_tests PRIVATE
    NUV_BUILT_EXTENSION="${_nuv_extension_bundle}")
  add_dependencies(finder_extension_program_tests NuvEditFinderExtension nuv-collab)
endif()
