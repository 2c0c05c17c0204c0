# The app-extension switch: the port's adapter (the extension's own program,
# run with --enable or --disable) and its fake.
nuv_add_library(NuvExtensionControl
  SOURCES linux/ChildProcessExtensionControl.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS NuvChildProcesses)
target_sources(NuvPlatformTesting PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testing/FakeExtensionControl.cpp)
# installLinuxPlatform() installs the adapter.
target_link_libraries(NuvPlatformQt PRIVATE NuvExtensionControl)
