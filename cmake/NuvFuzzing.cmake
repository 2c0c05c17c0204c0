# libFuzzer targets. They build only in the fuzzing build (clang, NUV_FUZZ=ON),
# where every library is instrumented for coverage; scripts/test.sh builds the
# target nuv_fuzzers there and runs each fuzzer briefly before CTest, reading
# the list of fuzzers from <build>/fuzzers.txt ("<executable>\t<seed folder>").
option(NUV_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(NUV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NUV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(nuv_fuzzers)
endif()

# nuv_add_fuzzer(<name> SOURCES ... [LINKS ...] [SEEDS folder])
function(nuv_add_fuzzer name)
  if(NOT NUV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LINKS" ${ARGN})
  # Every fuzzer is an entry of its own: it gets the registry's ports before
  # main(), like the benchmarks.
  add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/platform/testing/FuzzerPorts.cpp")
  nuv_project_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} NuvPlatformLinux NuvPlatformTesting)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(nuv_fuzzers ${name})
  if(ARG_SEEDS)
    get_filename_component(seeds "${ARG_SEEDS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    set(seeds "")
  endif()
  set_property(GLOBAL APPEND PROPERTY NUV_FUZZER_LINES "$<TARGET_FILE:${name}>\t${seeds}")
endfunction()

# Writes <build>/fuzzers.txt; called once, at the end of the top-level list.
function(nuv_write_fuzzer_list)
  if(NOT NUV_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY NUV_FUZZER_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.txt" CONTENT "${text}\n")
endfunction()
