# Default applications of file types and opening a file with one: the GIO
# adapter of the DefaultApplications port.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
nuv_add_library(NuvDefaultApplications
  SOURCES linux/GioDefaultApplications.cpp linux/MimeGlobs.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS PkgConfig::GIO)
# installLinuxPlatform() installs it.
target_link_libraries(NuvPlatformQt PRIVATE NuvDefaultApplications)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_mime_globs_tests SOURCES tests/MimeGlobsTests.cpp
               LINKS NuvDefaultApplications NuvPlatformTesting)
  # The programs a process starts past a silent session bus: a binary of
  # its own, since the bus is probed once per process.
  nuv_add_test(platform_child_bus_address_tests SOURCES tests/ChildBusAddressTests.cpp
               LINKS NuvDefaultApplications NuvChildProcesses NuvPlatformTesting)
  nuv_add_benchmark(platform_mime_globs_benchmarks SOURCES benchmarks/MimeGlobsBenchmark.cpp
                    LINKS NuvDefaultApplications PkgConfig::GIO)
endif()
