# The crash reporter: the port's Linux adapter (fatal-signal handlers that write
# reports into the crash-report folder, and the query over those reports) and
# its test fake. The platform sources are compiled here.
nuv_add_library(NuvCrashReporter
  SOURCES "${PROJECT_SOURCE_DIR}/platform/linux/SignalCrashReporter.cpp"
  PUBLIC_LINKS NuvPlatform)

nuv_add_library(NuvCrashReporterTesting
  SOURCES "${PROJECT_SOURCE_DIR}/platform/testing/FakeCrashReporter.cpp"
  PUBLIC_LINKS NuvPlatform)

if(NUV_BUILD_TESTS)
  # Built without sanitizers, from the sources it needs: AddressSanitizer
  # gives every thread a signal stack of its own, which would hide a thread
  # that lacks ours.
  add_executable(CrashHelper
    "${CMAKE_CURRENT_LIST_DIR}/tests/CrashHelper.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/SignalCrashReporter.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/ThreadSignalStack.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/XdgFolders.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/FilePreferences.cpp"
    "${PROJECT_SOURCE_DIR}/platform/Error.cpp"
    "${PROJECT_SOURCE_DIR}/platform/FileIO.cpp"
    "${PROJECT_SOURCE_DIR}/platform/Folders.cpp"
    "${PROJECT_SOURCE_DIR}/platform/Platform.cpp"
    "${PROJECT_SOURCE_DIR}/platform/PropertyList.cpp"
    "${PROJECT_SOURCE_DIR}/platform/Preferences.cpp"
    "${PROJECT_SOURCE_DIR}/platform/Bundle.cpp"
    "${PROJECT_SOURCE_DIR}/platform/Deployment.cpp")
  set_property(TARGET CrashHelper PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET CrashHelper PROPERTY LINK_OPTIONS "")
  nuv_project_target(CrashHelper)
  target_include_directories(CrashHelper PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(CrashHelper PRIVATE PkgConfig::PLIST fmt::fmt Threads::Threads)

  nuv_add_test(common_crash_reporter_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/tests/CrashReporterTests.cpp"
    LINKS NuvCrashReporter NuvPlatformTesting)
  target_compile_definitions(common_crash_reporter_tests PRIVATE
    NUV_CRASH_HELPER="$<TARGET_FILE:CrashHelper>")
  add_dependencies(common_crash_reporter_tests CrashHelper)
endif()
