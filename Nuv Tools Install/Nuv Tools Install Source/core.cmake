# Where the installation, the run lock and the markers beside it lie (a
# file-manager extension left off, a removal under way), and the markers
# themselves, which the preference steps, the manager and nuv-open share.
nuv_add_library(NuvExtensionRegistration
  SOURCES NVInstallLocations.cpp NVExtensionRegistration.cpp NVRemovalMarker.cpp
  PUBLIC_LINKS NuvPlatform)

# The installer's core: installed-file layout and file operations, the
# in-process notifications, and the install manager (install, update,
# rollback, removal). The program and its tests link it.

nuv_add_library(NuvToolsInstallCore
  SOURCES
    InstallerNotifications.cpp
    NVFileOps.cpp
    NVInstallManager.cpp
    NVInterruptedUpdate.cpp
  PUBLIC_LINKS NuvPlatform NuvExtensionRegistration NuvKeychainPort Mardel NuvCommonProcess NuvLoginItems NVVersionNumber
  PRIVATE_LINKS LirvaneEditing fmt::fmt)

if(NUV_BUILD_TESTS)
  # The test installer: stand-ins of the payload made from Nuv Test App, and
  # nuv-open, as the installer bundle holds them.
  nuv_add_library(NuvToolsInstallTesting
    SOURCES tests/TestInstaller.cpp
    PUBLIC_LINKS NuvPlatform)
  target_compile_definitions(NuvToolsInstallTesting PRIVATE
    NUV_APPLICATIONS_DIR="${CMAKE_BINARY_DIR}/Applications")
  add_dependencies(NuvToolsInstallTesting NuvTestApp nuv-open)

  # Quits the user's programs by name: runs alone. Its table of installs and
  # the update killed at each step take about five minutes on a quiet machine
  # and have taken over fifteen on a loaded one: the limit only ends a run
  # that would never finish.
  nuv_add_test(installer_scenario_tests
    SOURCES tests/InstallScenarioTests.cpp
    LINKS NuvToolsInstallCore NuvInstallerPreferences NuvExtensionControl NuvToolsInstallTesting NuvPlatformTesting NuvPlatformBus NuvLoginItemsTesting
          NuvKeychain Qt6::Core
    TIMEOUT 2400)
  add_dependencies(installer_scenario_tests NuvTestApp nuv-open)
  set_tests_properties(installer_scenario_tests PROPERTIES RUN_SERIAL TRUE)
endif()

if(NUV_BUILD_TESTS)
  # nuv-open runs from an install folder reached through a link.
  nuv_add_test(installer_file_ops_tests
    SOURCES tests/FileOpsTests.cpp
    LINKS NuvToolsInstallCore NuvToolsInstallTesting NuvChildProcesses NuvPlatformTesting)
endif()

if(NUV_BUILD_TESTS)
  nuv_add_test(installer_manager_tests
    SOURCES tests/ManagerTests.cpp
    LINKS NuvToolsInstallCore NuvPlatformTesting NuvLoginItemsTesting NuvKeychainTesting)
endif()
