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
                     NuvKeychainTesting NuvHttpTesting NuvCommonLocks NuvPlatformQt)
endif()
