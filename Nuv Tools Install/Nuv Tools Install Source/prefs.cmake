# The installer's preference adjustments, device-identifier check and
# file-manager extension control (NVInstallerPreferences), with the command
# words they keep their command texts as.
set(_prefs_source "${CMAKE_CURRENT_LIST_DIR}")
nuv_add_library(NuvInstallerPreferences
  SOURCES
    "${_prefs_source}/NVInstallerCommand.cpp"
    "${_prefs_source}/NVInstallerPreferences.cpp"
  PUBLIC_LINKS NuvPlatform NuvExtensionRegistration
  PRIVATE_LINKS NuvCommonProcess NuvLoginItems NuvDeviceIdFacadeWithoutMetrics Mardel fmt::fmt)

if(NUV_BUILD_TESTS)
  set(_prefs_tests "${CMAKE_CURRENT_LIST_DIR}/tests")
  nuv_add_test(installer_preferences_tests
    SOURCES "${_prefs_tests}/PreferenceStepsTests.cpp"
    LINKS NuvInstallerPreferences NuvPlatformTesting NuvDeviceIdFacadeWithoutMetrics Mardel)
endif()

if(NUV_BUILD_TESTS)
  # A stand-in file-manager extension: the program the installer turns on and
  # off, in an extension bundle of the real identifier and executable name.
  nuv_add_app(NuvStandInFinderExtension
    NAME "NuvEditFinderExtension"
    IDENTIFIER "com.Nuv.Nuv-Edit.NuvEditFinderExtension"
    BUNDLE_EXTENSION appex
    OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/StandIn"
    SOURCES "${_prefs_tests}/StandInFinderExtension.cpp"
    LINKS NuvPlatformQt Qt6::Core Qt6::DBus)

  # Ends processes by name: runs alone.
  nuv_add_test(installer_extension_control_tests
    SOURCES "${_prefs_tests}/ExtensionControlTests.cpp"
    LINKS NuvInstallerPreferences NuvExtensionControl NuvPlatformQt NuvPlatformBus NuvPlatformTesting Mardel
          Qt6::Core Qt6::DBus)
  get_target_property(_standin_bundle NuvStandInFinderExtension NUV_BUNDLE_DIR)
  target_compile_definitions(installer_extension_control_tests PRIVATE
    NUV_STANDIN_EXTENSION="${_standin_bundle}")
  add_dependencies(installer_extension_control_tests NuvStandInFinderExtension)
  # The scenarios' suite carries it in Nuv Edit's bundle where one needs it.
  target_compile_definitions(installer_scenario_tests PRIVATE NUV_STANDIN_EXTENSION="${_standin_bundle}")
  add_dependencies(installer_scenario_tests NuvStandInFinderExtension)
  set_tests_properties(installer_extension_control_tests PROPERTIES RUN_SERIAL TRUE)
endif()
