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
  add_executable(CrashHelper "${CMAKE_CURRENT_LIST_DIR}/tests/CrashHelper.cpp")
  nuv_project_target(CrashHelper)
  target_link_libraries(CrashHelper PRIVATE NuvCrashReporter)

  nuv_add_test(common_crash_reporter_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/tests/CrashReporterTests.cpp"
    LINKS NuvCrashReporter NuvPlatformTesting)
  target_compile_definitions(common_crash_reporter_tests PRIVATE
    NUV_CRASH_HELPER="$<TARGET_FILE:CrashHelper>")
  add_dependencies(common_crash_reporter_tests CrashHelper)
endif()
