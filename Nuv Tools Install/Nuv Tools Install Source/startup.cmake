# The installer's start-up (command line, minimum system, the two roads) and
# its dialogs in Qt Widgets. The program and its tests link it.
nuv_add_library(NuvToolsInstallApp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/NVOSXVersion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NVInstallerTexts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NVInstallerProgram.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NVDialogsViewController.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NVAppDelegate.cpp
  PUBLIC_LINKS NuvToolsInstallCore NuvInstallerPreferences NuvPlatform NuvPlatformSystemInfo NVVersionNumber Mardel Qt6::Widgets
  PRIVATE_LINKS fmt::fmt)
