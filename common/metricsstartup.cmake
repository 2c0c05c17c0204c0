# NuvToolsMetricsImpl's start-up, timed sending and crash checks, the real
# wrapper over the metrics library and the library's log helper.
nuv_add_library(NuvToolsMetricsStartup
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsStartup.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsMetadata.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsTimers.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsCrashCheck.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsLibraryWrapper.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsLogHelper.cpp"
  PUBLIC_LINKS NuvToolsMetricsBuilders NuvToolsMetricsImplementation NuvCommonLocks
               NuvCrashReporter Mardel)

if(NUV_BUILD_TESTS)
  nuv_add_test(common_metricsstartup_tests
    SOURCES
      "${CMAKE_CURRENT_LIST_DIR}/tests/MetricsStartupTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/tests/MetricsStartupLibraryTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/tests/MetricsStartupCrashTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/tests/MetricsStartupEndToEndTests.cpp"
    LINKS NuvToolsMetricsStartup NuvCrashReporterTesting NuvCommonLocksTesting NuvHttpTesting
          NuvPlatformTesting)
  target_compile_definitions(common_metricsstartup_tests PRIVATE
    NUV_CRASH_HELPER="$<TARGET_FILE:CrashHelper>")
  add_dependencies(common_metricsstartup_tests CrashHelper)
endif()
