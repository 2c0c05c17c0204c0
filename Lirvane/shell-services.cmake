# Nuv Edit's shell services as the editing workflow uses them: the application
# delegate's save-watcher table and list of files being processed, and the
# alert, user-notification and transfers bridges over their presenter ports.
# Recording fakes of the ports lie in Shell/testing/ (header only).
nuv_add_library(LirvaneShellServices
  SOURCES
    Shell/ShellTables.cpp
    Shell/LirvaneAppDelegate.cpp
    Shell/NUVAlertMessages.cpp
    Shell/NUVUserNotifications.cpp
    Shell/NUVDataTransfers.cpp
  PUBLIC_LINKS NuvPlatform Mardel)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_shell_services_tests SOURCES tests/ShellServicesTests.cpp
               LINKS LirvaneShellServices NuvPlatformTesting)
endif()

# The PIN prompt of smart-card signing on Qt Widgets.
nuv_add_library(LirvanePinPrompt
  SOURCES Shell/PinDialog.cpp Shell/QtPinPrompt.cpp
  PUBLIC_LINKS NuvPlatform Qt6::Widgets OpenSSL::Crypto)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_pin_dialog_tests SOURCES tests/PinDialogTests.cpp
               LINKS LirvanePinPrompt)
endif()

# Nuv Edit's alerts and consent prompts on Qt Widgets. Only the program and
# the widget tests link it; other tests keep the recording fakes.
nuv_add_library(LirvaneAlertPresenter
  SOURCES Shell/QtAlertPresenter.cpp
  PUBLIC_LINKS Mardel
  PRIVATE_LINKS Qt6::Widgets)

if(NUV_BUILD_TESTS)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  nuv_add_test(lirvane_alert_presenter_tests SOURCES tests/AlertPresenterTests.cpp
               LINKS LirvaneAlertPresenter LirvaneShellServices NuvPlatformQt NuvPlatformTesting
                     Qt6::Widgets Qt6::Test)
  target_compile_definitions(lirvane_alert_presenter_tests PRIVATE
    NUV_ALERT_ICON="${CMAKE_CURRENT_SOURCE_DIR}/Resources/NuvEdit_Mac.png")
endif()
