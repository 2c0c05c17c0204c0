# The installer's start-up and dialogs in-process (offscreen), and the built
# program as a child process.
set(_installer_tests "${CMAKE_CURRENT_LIST_DIR}")

add_executable(installer_app_tests "${_installer_tests}/InstallerAppTests.cpp")
nuv_project_target(installer_app_tests)
target_link_libraries(installer_app_tests PRIVATE NuvToolsInstallApp NuvPlatformTesting NuvLoginItemsTesting
                      NuvKeychainTesting GTest::gtest Qt6::Widgets)
add_test(NAME installer_app_tests COMMAND "${NUV_RUN_ISOLATED}" "$<TARGET_FILE:installer_app_tests>")
set_tests_properties(installer_app_tests PROPERTIES TIMEOUT 300)

# The built program as a child. Its removal quits the user's programs by
# name: it runs alone.
add_executable(installer_program_tests "${_installer_tests}/InstallerProgramTests.cpp")
nuv_project_target(installer_program_tests)
target_link_libraries(installer_program_tests PRIVATE NuvToolsInstallTesting NuvPlatformBus NuvChildProcesses
                      NuvPlatform NuvKeychain GTest::gtest Qt6::Core)
target_compile_definitions(installer_program_tests PRIVATE
  NUV_INSTALLER_BUNDLE="${CMAKE_BINARY_DIR}/Applications/Nuv Tools Installer.app"
  NUV_BUILD_TREE="${CMAKE_BINARY_DIR}")
add_dependencies(installer_program_tests NuvToolsInstaller NuvTestApp nuv-open)
add_test(NAME installer_program_tests COMMAND "${NUV_RUN_ISOLATED}" "$<TARGET_FILE:installer_program_tests>")
set_tests_properties(installer_program_tests PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
