# Login-agent registration (NUVLoginItemManager) with the legacy login-items
# port. The port's adapter and fake are compiled here; the platform libraries
# do not list them.
nuv_add_library(NuvLoginItems
  SOURCES
    "${PROJECT_SOURCE_DIR}/platform/LegacyLoginItems.cpp"
    "${PROJECT_SOURCE_DIR}/platform/linux/NoLegacyLoginItems.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/NUVLoginItemManager.cpp"
  PUBLIC_LINKS NuvPlatform Mardel)

nuv_add_library(NuvLoginItemsTesting
  SOURCES "${PROJECT_SOURCE_DIR}/platform/testing/MemoryLegacyLoginItems.cpp"
  PUBLIC_LINKS NuvLoginItems)

if(NUV_BUILD_TESTS)
  # GLib reads the written autostart entry back as a launcher would.
  pkg_check_modules(NUV_LOGINITEM_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  nuv_add_test(common_loginitem_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/tests/LoginItemTests.cpp"
    LINKS NuvLoginItems NuvLoginItemsTesting NuvPlatformTesting PkgConfig::NUV_LOGINITEM_GLIB)
endif()
