# The installer's preference adjustments, device-identifier check and
# file-manager extension control (NVInstallerPreferences), with the command
# words they keep their command texts as.
set(_prefs_source "${CMAKE_CURRENT_LIST_DIR}/Nuv Tools Install Source")
nuv_add_library(NuvInstallerPreferences
  SOURCES
    "${_prefs_source}/NVInstallerCommand.cpp"
    "${_prefs_source}/NVInstallerPreferences.cpp"
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS NuvCommonProcess NuvLoginItems NuvDeviceIdFacadeWithoutMetrics Mardel fmt::fmt)

if(NUV_BUILD_TESTS)
  set(_prefs_tests "${CMAKE_CURRENT_LIST_DIR}/tests")
  nuv_add_test(installer_preferences_tests
    SOURCES "${_prefs_tests}/PreferenceStepsTests.cpp"
    LINKS NuvInstallerPreferences NuvPlatformTesting NuvDeviceIdFacadeWithoutMetrics Mardel)
endif()
