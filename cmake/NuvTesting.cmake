# Every test binary runs in its own sandbox: a temporary HOME and XDG tree,
# a private session bus and an unlocked Secret Service (see run-isolated.sh).
set(NUV_RUN_ISOLATED "${CMAKE_CURRENT_LIST_DIR}/run-isolated.sh")

# nuv_add_test(<name> SOURCES ... [LINKS ...] [TIMEOUT seconds] [RUN_UNDER command ...])
# RUN_UNDER runs the binary inside the sandbox through a command of its own,
# such as xvfb-run for a test that needs an X server.
function(nuv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;RUN_UNDER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  nuv_project_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gmock NuvTestMain)
  add_test(NAME ${name} COMMAND "${NUV_RUN_ISOLATED}" ${ARG_RUN_UNDER} "$<TARGET_FILE:${name}>")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_UNDER)
    # Qt's X11 platform reads the keyboard map through libxkbcommon-x11, which
    # hands strndup() an exact length over a buffer without a final NUL; the
    # sanitizer's strict string checks count that as an overflow. Such tests,
    # and the programs they start, run without those checks.
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::strict_string_checks=0")
  endif()
endfunction()

# nuv_add_benchmark(<name> SOURCES ... [LINKS ...])
# The test suite runs each benchmark briefly as a smoke check; scripts/bench.sh
# runs them for real in an optimised build. Each links NuvBenchmarkRounds
# (platform/testing/BenchmarkRounds.h), which measures ours and its peer in
# turns and prints the figures.
function(nuv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/platform/testing/BenchmarkPorts.cpp")
  nuv_project_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} NuvPlatformLinux NuvBenchmarkRounds benchmark::benchmark)
  add_test(NAME ${name} COMMAND "${NUV_RUN_ISOLATED}" "$<TARGET_FILE:${name}>"
           --benchmark_min_time=0.01 --nuv_smoke)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
