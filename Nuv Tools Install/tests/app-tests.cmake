# The installer's start-up and dialogs in-process (offscreen), and the built
# program as a child process.
set(_installer_tests "${CMAKE_CURRENT_LIST_DIR}")

add_executable(installer_app_tests "${_installer_tests}/InstallerAppTests.cpp")
nuv_project_target(installer_app_tests)
target_link_libraries(installer_app_tests PRIVATE NuvToolsInstallApp NuvPlatformTesting GTest::gtest Qt6::Widgets)
add_test(NAME installer_app_tests COMMAND "${NUV_RUN_ISOLATED}" "$<TARGET_FILE:installer_app_tests>")
set_tests_properties(installer_app_tests PROPERTIES TIMEOUT 300)
