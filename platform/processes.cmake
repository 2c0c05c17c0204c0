# The process list from /proc, without Qt.

nuv_add_library(NuvProcessList
  SOURCES linux/ProcProcessList.cpp
  PUBLIC_LINKS NuvPlatform)
