# File-system event streams: the port's inotify adapter.
nuv_add_library(NuvPlatformFsEvents
  SOURCES linux/InotifyEventStreams.cpp
  PUBLIC_LINKS NuvPlatform)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_fsevents_tests SOURCES tests/InotifyEventStreamsTests.cpp
               LINKS NuvPlatformFsEvents NuvPlatformTesting)
endif()

# installLinuxPlatform() puts the inotify adapter into the registry.
target_link_libraries(NuvPlatformQt PRIVATE NuvPlatformFsEvents)
