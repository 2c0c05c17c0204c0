# The installer's core: installed-file layout and file operations, the
# in-process notifications, and the install manager (install, update,
# rollback, removal). The program and its tests link it.

nuv_add_library(NuvToolsInstallCore
  SOURCES
    InstallerNotifications.cpp
    NVFileOps.cpp
    NVInstallManager.cpp
  PUBLIC_LINKS NuvPlatform Mardel NuvCommonProcess NuvLoginItems NVVersionNumber
  PRIVATE_LINKS LirvaneEditing fmt::fmt)
