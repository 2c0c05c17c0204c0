# Automatic updates: version numbers (shared with the installer), the release
# manifest, code-signature checks and the update manager.

pkg_check_modules(NUV_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

nuv_add_library(NVVersionNumber STATIC
  SOURCES Autoupdate/NVVersionNumber.cpp
  PRIVATE_LINKS PkgConfig::NUV_GLIB)

if(NUV_BUILD_TESTS)
  nuv_add_test(autoupdate_version_tests
    SOURCES Autoupdate/tests/NVVersionNumberTests.cpp
    LINKS NVVersionNumber)
endif()
