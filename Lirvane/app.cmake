# Nuv Edit as a program: the application delegate's start-up and termination,
# which reach every other part of Nuv Edit, and the program itself.

nuv_add_library(LirvaneApp
  SOURCES Shell/LirvaneAppDelegateLifecycle.cpp
  PUBLIC_LINKS LirvaneShellServices NuvPlatform Mardel
  PRIVATE_LINKS LirvaneIntake LirvaneWorkflow NuvUpgradeManager NuvCloudClient NuvCloudCalls NuvLoginItems
                NuvCommonProcess NuvDeviceIdFacade NuvToolsMetricsStartup NuvToolsMetricsBuilders
                NuvCrashReporter fmt::fmt)

nuv_add_app(NuvEdit
  NAME "Nuv Edit"
  IDENTIFIER "com.Nuv.Nuv-Edit"
  SOURCES main.cpp
  RESOURCES Resources/AppConfig.plist Resources/NuvEdit_Mac.png
  LINKS LirvaneApp LirvaneAlertPresenter LirvaneTransfersWindow LirvaneSmartCard LirvanePinPrompt NuvSmartCardPkcs11 NuvPlatformQt NuvPlatformBus NuvHttp
        NuvCrashReporter Qt6::Widgets Qt6::DBus)
# The launcher lies beside the bundles, and Nuv Edit starts the server's.
add_dependencies(NuvEdit nuv-open NuvLocalComServer)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_app_startup_tests SOURCES tests/AppStartupTests.cpp
               LINKS LirvaneApp NuvUpgradeManager NuvToolsMetricsStartup NuvPlatformTesting NuvPlatformBus
                     NuvKeychainTesting NuvHttpTesting NuvCommonLocks NuvPlatformQt NuvLoginItemsTesting)
endif()

# Nuv Edit end to end: the installed programs on the suite's fixed ports, the
# cloud stand-in, a notification server and a test editor; once without a
# display and once on an X server.
if(NUV_BUILD_TESTS)
  function(nuv_add_end_to_end_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;RUN_UNDER" ${ARGN})
    nuv_add_test(${name} SOURCES ${ARG_SOURCES} TIMEOUT 600
                 LINKS NuvCloudStandin NuvHttp NuvPlatform Qt6::Core Qt6::DBus nlohmann_json::nlohmann_json
                       ${ARG_LINKS}
                 RUN_UNDER ${ARG_RUN_UNDER})
    target_compile_definitions(${name} PRIVATE
      NUV_BUILT_APPLICATIONS="${CMAKE_BINARY_DIR}/Applications")
    add_dependencies(${name} NuvEdit NuvLocalComServer nuv-open)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK nuv_server_ports)
  endfunction()

  nuv_add_end_to_end_test(lirvane_end_to_end_tests SOURCES tests/NuvEditEndToEndTests.cpp)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NUV_END_TO_END_XCB REQUIRED IMPORTED_TARGET xcb)
  nuv_add_end_to_end_test(lirvane_end_to_end_x11_tests SOURCES tests/NuvEditEndToEndX11Tests.cpp
                          LINKS PkgConfig::NUV_END_TO_END_XCB
                          RUN_UNDER xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb)
endif()
