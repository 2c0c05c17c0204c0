# Nuv Edit's request intake (DistributedNotifications), the default
# applications of file types with the deny list, and the smart-card
# component's port as the intake reaches it.

nuv_add_library(LirvaneDefaultApps
  SOURCES
    Denylist.cpp
    NUVDefaultAppHandler.cpp
  PUBLIC_LINKS NuvPlatform Mardel
  PRIVATE_LINKS fmt::fmt)

nuv_add_library(NuvSmartCardWrapperPort
  SOURCES SmartCard/NuvSmartCardWrapper.cpp
  PUBLIC_LINKS NuvPlatform)

nuv_add_library(LirvaneIntake
  SOURCES
    IntakeLogMasking.cpp
    DistributedNotifications.cpp
    DistributedNotificationsRequests.cpp
  PUBLIC_LINKS LirvaneShellServices NuvPlatform nlohmann_json::nlohmann_json
  PRIVATE_LINKS LirvaneDefaultApps NuvSmartCardWrapperPort NuvCloudCalls LirvaneEditing NuvToolsMetricsBuilders
                NuvCommonJson NuvUtilities Mardel fmt::fmt)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_default_apps_tests SOURCES tests/DefaultAppsTests.cpp
               LINKS LirvaneDefaultApps NuvDefaultApplications NuvPlatformTesting)
  nuv_add_test(lirvane_intake_masking_tests SOURCES tests/IntakeMaskingTests.cpp
               LINKS LirvaneIntake)

  # The server's side of the two-process tests: posts scripted requests to
  # Nuv Edit and writes down every reply.
  add_executable(NuvIntakeRequester tests/IntakeRequester.cpp)
  nuv_project_target(NuvIntakeRequester)
  target_link_libraries(NuvIntakeRequester PRIVATE NuvPlatformQt Qt6::Core nlohmann_json::nlohmann_json)

  nuv_add_test(lirvane_intake_tests SOURCES tests/IntakeTests.cpp
               LINKS LirvaneIntake NuvSmartCardWrapperPort NuvDefaultApplications NuvToolsMetricsBuilders
                     NuvPlatformBus NuvPlatformQt NuvPlatformTesting NuvKeychainTesting Qt6::Core)
  target_compile_definitions(lirvane_intake_tests PRIVATE
    NUV_INTAKE_REQUESTER="$<TARGET_FILE:NuvIntakeRequester>")
  add_dependencies(lirvane_intake_tests NuvIntakeRequester)
endif()
