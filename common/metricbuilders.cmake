# The metric record builders of NuvToolsMetricsImpl, and the two system-facts
# ports they read (operating-system version, preferred languages). Those ports'
# adapters live in their own library so other parts can link them too.

nuv_add_library(NuvPlatformSystemInfo
  SOURCES
    "${PROJECT_SOURCE_DIR}/platform/OperatingSystem.cpp"
    "${PROJECT_SOURCE_DIR}/platform/PreferredLanguages.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/OsReleaseOperatingSystem.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/EnvironmentPreferredLanguages.cpp"
  PUBLIC_LINKS NuvPlatform)

nuv_add_library(NuvToolsMetricsBuilders
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsImpl.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsBuilders.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NuvToolsMetrics/NuvToolsMetricsOSLocale.cpp"
  PUBLIC_LINKS NuvPlatform NuvPlatformSystemInfo Mardel nlohmann_json::nlohmann_json
  PRIVATE_LINKS fmt::fmt)

if(NUV_BUILD_TESTS)
  nuv_add_test(common_metricbuilders_tests
    SOURCES
      "${CMAKE_CURRENT_LIST_DIR}/tests/MetricBuildersTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/tests/MetricBuildersSystemInfoTests.cpp"
    LINKS NuvToolsMetricsBuilders NuvPlatformTesting)
endif()
