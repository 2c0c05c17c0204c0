# The one reader of JSON that comes from outside a program: depth-limited.
nuv_add_library(NuvCommonJson
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OutsideJson.cpp
  PUBLIC_LINKS nlohmann_json::nlohmann_json)

if(NUV_BUILD_TESTS)
  nuv_add_test(common_outside_json_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/OutsideJsonTests.cpp
    LINKS NuvCommonJson)
endif()
