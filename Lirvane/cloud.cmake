# The cloud service client: its configuration, the service's models, errors
# and status map, the blocking request helpers with the trust rule for
# authorised requests, and the user agent.

nuv_add_library(NuvCloudClient
  SOURCES
    "Nuv API/NUVAppConfig.cpp"
    "Nuv API/NUVUserDefaults.cpp"
    "Nuv API/NUVError.cpp"
    "Nuv API/NUVURLUtils.cpp"
    "Nuv API/Common.cpp"
    "Nuv API/NUVUserAgent.cpp"
    "Nuv Responses/NUVJsonValues.cpp"
    "Nuv Responses/NUVResource.cpp"
    "Nuv Responses/NUVCollection.cpp"
  PUBLIC_LINKS NuvHttp NuvPlatform nlohmann_json::nlohmann_json
  PRIVATE_LINKS NuvKeychainItems NuvUtilities NuvChildProcesses NuvPlatformSystemInfo Mardel
                fmt::fmt)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_cloud_config_tests SOURCES tests/CloudConfigTests.cpp
               LINKS NuvCloudClient NuvKeychainItems NuvKeychainTesting NuvPlatformTesting)
  target_compile_definitions(lirvane_cloud_config_tests PRIVATE
    NUV_LIRVANE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  nuv_add_test(lirvane_cloud_models_tests SOURCES tests/CloudModelsTests.cpp
               LINKS NuvCloudClient)
  nuv_add_test(lirvane_cloud_common_tests SOURCES tests/CloudCommonTests.cpp
               LINKS NuvCloudClient NuvHttpTesting NuvPlatformTesting NuvPlatformSystemInfo
                     NuvKeychainTesting)
endif()
