# The adapters only the device posture checks use that need Qt: firewalld's
# state on the system bus. The device-trust host installs them; the checks'
# library links no Qt.
nuv_add_library(NuvPlatformFirewall
  SOURCES linux/FirewalldService.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS Qt6::Core Qt6::DBus)
