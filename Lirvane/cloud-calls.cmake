# The cloud service client's calls: the token grants, the request executor,
# the REST calls and the result-code facade.

nuv_add_library(NuvCloudCalls
  SOURCES
    "Nuv API/NUVCloudServices.cpp"
    "Nuv API/NUVFormEncoding.cpp"
    "Nuv API/NUVAuthenticationManager.cpp"
    "Nuv API/NUVTokenRequest.cpp"
    "Nuv API/NUVApi.cpp"
    "Nuv API/DownloadStagingFile.cpp"
    "Nuv API/NUVV2APIRequest.cpp"
    "Nuv API/NUVV2ApiRequests.cpp"
    "Nuv API/NUVV2Api.cpp"
    "Nuv API/NUVEditApi.cpp"
  PUBLIC_LINKS NuvCloudClient LirvaneEditing NuvHttp Mardel nlohmann_json::nlohmann_json
  PRIVATE_LINKS NuvKeychainItems NuvUtilities fmt::fmt)

if(NUV_BUILD_TESTS)
  set(cloud_calls_test_links NuvCloudCalls NuvCloudStandin NuvKeychainItems NuvKeychainTesting
      NuvPlatformTesting NuvHttpTesting LirvaneShellServices nlohmann_json::nlohmann_json)
  nuv_add_test(lirvane_cloud_grants_tests SOURCES tests/CloudGrantsTests.cpp LINKS ${cloud_calls_test_links})
  nuv_add_test(lirvane_cloud_executor_tests SOURCES tests/CloudExecutorTests.cpp LINKS ${cloud_calls_test_links})
  nuv_add_test(lirvane_cloud_rest_tests SOURCES tests/CloudRestTests.cpp LINKS ${cloud_calls_test_links})
  target_compile_definitions(lirvane_cloud_rest_tests PRIVATE
    NUV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # Throughput of 100 MiB through the client against curl (needs the curl program).
  nuv_add_benchmark(lirvane_cloud_transfer_benchmarks SOURCES benchmarks/CloudTransferBenchmark.cpp
                    LINKS ${cloud_calls_test_links} LirvaneWorkflow)
endif()
