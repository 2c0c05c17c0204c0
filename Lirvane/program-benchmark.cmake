# Nuv Edit as a program: its start beside Nuv Test App's, and a page's open
# request of a 10 MiB file through the server, Nuv Edit and the cloud stand-in
# beside curl. It takes port 17223.
if(NUV_BUILD_TESTS)
  nuv_add_benchmark(nuv_edit_program_benchmarks SOURCES benchmarks/NuvEditProgramBenchmark.cpp
    LINKS NuvCloudStandin NuvHttp NuvPlatform Qt6::Core Qt6::DBus GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_definitions(nuv_edit_program_benchmarks PRIVATE
    NUV_APPLICATIONS_FOLDER="${CMAKE_BINARY_DIR}/Applications")
  add_dependencies(nuv_edit_program_benchmarks NuvEdit NuvLocalComServer nuv-open NuvTestApp)
  set_tests_properties(nuv_edit_program_benchmarks PROPERTIES RESOURCE_LOCK nuv_server_ports)
endif()
