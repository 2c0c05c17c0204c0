# Nuv Edit's editing workflow core: the user-facing texts, the per-file lock
# objects, and the working folder with its control records, token fields and
# desktop copies.

nuv_add_library(LirvaneEditing
  SOURCES
    Messages.cpp
    NUVFileManager.cpp
    ControlTimestamp.cpp
    ControlRecordLock.cpp
    TokenRecord.cpp
    NUVLocalFileOperations.cpp
    NUVLocalFileOperationsControl.cpp
    DesktopCopies.cpp
    SaveQuiet.cpp
    OpenWriters.cpp
    RemovalGate.cpp
    WorkingFolderRemoval.cpp
  PUBLIC_LINKS LirvaneShellServices NuvPlatform Mardel
  PRIVATE_LINKS LirvaneDefaultApps NuvKeychainItems nlohmann_json::nlohmann_json fmt::fmt)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_messages_tests SOURCES tests/MessagesTests.cpp LINKS LirvaneEditing)
  nuv_add_test(lirvane_file_manager_tests SOURCES tests/FileManagerTests.cpp LINKS LirvaneEditing)
  nuv_add_test(lirvane_local_file_operations_tests SOURCES tests/LocalFileOperationsTests.cpp
               LINKS LirvaneEditing NuvKeychainItems NuvKeychainTesting NuvPlatformTesting
                     nlohmann_json::nlohmann_json)
  nuv_add_test(lirvane_desktop_copies_tests SOURCES tests/DesktopCopiesTests.cpp
               LINKS LirvaneEditing NuvKeychainItems NuvKeychainTesting NuvPlatformTesting)
  nuv_add_test(lirvane_save_quiet_tests SOURCES tests/SaveQuietTests.cpp LINKS LirvaneEditing NuvPlatformTesting)
  nuv_add_test(lirvane_removal_gate_tests SOURCES tests/RemovalGateTests.cpp LINKS LirvaneEditing NuvPlatformTesting)
  nuv_add_test(lirvane_working_folder_removal_tests SOURCES tests/WorkingFolderRemovalTests.cpp
               LINKS LirvaneEditing NuvKeychainItems NuvKeychainTesting NuvPlatformTesting)
endif()
