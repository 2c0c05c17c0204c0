# Running-application control (NUVProcessHandler), compiled into the programs
# that control other applications.
nuv_add_library(NuvCommonProcess
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/NUVProcessHandler.cpp
  PUBLIC_LINKS NuvPlatform NuvPlatformSystemInfo Mardel)

if(NUV_BUILD_TESTS)
  nuv_add_test(common_process_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/NUVProcessHandlerTests.cpp
    LINKS NuvCommonProcess NuvPlatformTesting NuvPlatformBus Qt6::Core)
  target_compile_definitions(common_process_tests PRIVATE
    NUV_APPLICATIONS_DIR="${CMAKE_BINARY_DIR}/Applications")
  add_dependencies(common_process_tests NuvTestApp nuv-open)
endif()
