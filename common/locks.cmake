# Cross-process locks: the platform's lock folder and NSDistributedLock(NUVUtils).
# The adapter and fake sources are compiled here; the platform libraries do not
# list them.
nuv_add_library(NuvCommonLocks
  SOURCES
    "${PROJECT_SOURCE_DIR}/platform/linux/FolderDistributedLock.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/DistributedLockUtils.cpp"
  PUBLIC_LINKS NuvPlatform)

nuv_add_library(NuvCommonLocksTesting
  SOURCES "${PROJECT_SOURCE_DIR}/platform/testing/FakeDistributedLock.cpp"
  PUBLIC_LINKS NuvPlatform)

if(NUV_BUILD_TESTS)
  nuv_add_test(common_lock_tests
    SOURCES
      "${CMAKE_CURRENT_LIST_DIR}/tests/LockTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/tests/LockProcessTests.cpp"
    LINKS NuvCommonLocks NuvCommonLocksTesting NuvPlatformTesting)
endif()
