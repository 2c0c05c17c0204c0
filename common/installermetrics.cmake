# The installer's canary record (NVInstallerMetrics), compiled into the
# installer only: it posts its one record itself and links no metrics library.
nuv_add_library(NuvInstallerMetrics
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/NVInstallerMetrics.cpp"
  PUBLIC_LINKS NuvPlatform NuvHttp NuvPlatformSystemInfo Mardel
  PRIVATE_LINKS nlohmann_json::nlohmann_json fmt::fmt)

if(NUV_BUILD_TESTS)
  nuv_add_test(common_installer_metrics_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/tests/NVInstallerMetricsTests.cpp"
    LINKS NuvInstallerMetrics NuvHttpTesting NuvPlatformTesting nlohmann_json::nlohmann_json)
endif()
