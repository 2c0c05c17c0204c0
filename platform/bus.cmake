# Session-bus IPC: distributed notifications, running applications, the
# program's bus identity and the desktop's notification centre.

# The Qt-free part of the ports goes into the core library, the fakes into the
# testing library.
target_sources(NuvPlatform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/NotificationDispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BusIdentity.cpp)
target_sources(NuvPlatformTesting PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testing/FakeDistributedNotificationCenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/FakeRunningApplications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/FakeUserNotificationCenter.cpp)

# Child processes from an argument vector, without Qt.
nuv_add_library(NuvChildProcesses
  SOURCES linux/ProcSpawn.cpp
  PUBLIC_LINKS NuvPlatform)

# The Linux adapters, on Qt DBus.
nuv_add_library(NuvPlatformBus
  SOURCES
    linux/ProcRunningApplications.cpp
    linux/BusValues.cpp
    linux/BusNameTracker.h
    linux/BusNameTracker.cpp
    linux/BusNotificationCenter.cpp
    linux/BusPlatform.cpp
    linux/TerminationRequests.cpp
    linux/DBusUserNotificationCenter.cpp
    linux/SessionBusReturn.cpp
  PUBLIC_LINKS NuvPlatform NuvChildProcesses
  PRIVATE_LINKS Qt6::Core Qt6::DBus)
set_target_properties(NuvPlatformBus PROPERTIES AUTOMOC ON)
# installLinuxPlatform() installs these adapters too.
target_link_libraries(NuvPlatformQt PUBLIC NuvPlatformBus)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_bus_notification_tests SOURCES tests/BusNotificationTests.cpp
               LINKS NuvPlatformBus NuvPlatformQt NuvPlatformTesting Qt6::Core Qt6::DBus)
  nuv_add_test(platform_user_notification_tests SOURCES tests/UserNotificationCenterTests.cpp
               LINKS NuvPlatformBus NuvPlatformTesting Qt6::Core Qt6::DBus)
  nuv_add_test(platform_running_applications_tests SOURCES tests/RunningApplicationsTests.cpp
               LINKS NuvPlatformBus NuvPlatformQt NuvPlatformTesting Qt6::Core Qt6::DBus)
  target_compile_definitions(platform_running_applications_tests PRIVATE
    NUV_APPLICATIONS_DIR="${CMAKE_BINARY_DIR}/Applications")
  add_dependencies(platform_running_applications_tests NuvTestApp nuv-open)

  nuv_add_benchmark(platform_bus_benchmarks SOURCES benchmarks/BusRoundTripBenchmark.cpp
                    LINKS NuvPlatformBus NuvPlatformQt NuvPlatformTesting Qt6::Core Qt6::DBus)
  target_compile_definitions(platform_bus_benchmarks PRIVATE
    NUV_TEST_APP_BUNDLE="${CMAKE_BINARY_DIR}/Applications/Nuv Test App.app")
  add_dependencies(platform_bus_benchmarks NuvTestApp)
endif()
