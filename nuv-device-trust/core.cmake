# The library's code is the static NuvDeviceTrustCore, built with hidden
# visibility: tests link it directly, and nuv_device_trust takes all of it
# into one shared library that exports only what is marked NUV_DT_EXPORT.
# Every source under Classes/ belongs to it. No Qt: the adapters that need Qt
# lie in platform/linux and are installed by the host.
file(GLOB_RECURSE nuv_device_trust_sources CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_LIST_DIR}/Classes/*.cpp")
nuv_add_library(NuvDeviceTrustCore STATIC
  SOURCES ${nuv_device_trust_sources}
  PUBLIC_LINKS NuvPlatform NuvChildProcesses nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE_LINKS NuvCommonJson)
set_target_properties(NuvDeviceTrustCore PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The shared library itself. The static libraries it carries besides the core
# (child processes, the JSON reader) keep their symbols to themselves.
add_library(nuv_device_trust SHARED "${CMAKE_CURRENT_LIST_DIR}/Classes/Shared/NUVDeviceTrustExport.h")
set_target_properties(nuv_device_trust PROPERTIES LINKER_LANGUAGE CXX
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(nuv_device_trust PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(nuv_device_trust
  PUBLIC NuvPlatform nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,NuvDeviceTrustCore>")
target_link_options(nuv_device_trust PRIVATE
  "LINKER:--exclude-libs,libNuvChildProcesses.a:libNuvCommonJson.a" "LINKER:--no-undefined")

if(NUV_BUILD_TESTS)
  include("${CMAKE_CURRENT_LIST_DIR}/tests/core-tests.cmake")
endif()

# The runner's documents under libFuzzer (fuzzing build only).
nuv_add_fuzzer(device_trust_document_fuzzer
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/fuzz/DocumentFuzzer.cpp"
  LINKS NuvDeviceTrustCore NuvPlatformSystemInfo
  SEEDS "${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds")
