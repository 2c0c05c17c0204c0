# The login session: the port's logind adapter on the system bus.
nuv_add_library(NuvPlatformSession
  SOURCES linux/LogindLoginSession.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS Qt6::Core Qt6::DBus)
set_target_properties(NuvPlatformSession PROPERTIES AUTOMOC ON)
