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
  nuv_add_benchmark(platform_mime_globs_benchmarks SOURCES benchmarks/MimeGlobsBenchmark.cpp
                    LINKS NuvDefaultApplications PkgConfig::GIO)
endif()
