# Nuv Edit's shell services as the editing workflow uses them: the application
# delegate's save-watcher table and list of files being processed, and the
# alert, user-notification and transfers bridges over their presenter ports;
# the notification manager over the notification-centre port, with its logger
# and the code block timer.
# Recording fakes of the ports lie in Shell/testing/ (header only).
nuv_add_library(LirvaneShellServices
  SOURCES
    Shell/ShellTables.cpp
    Shell/LirvaneAppDelegate.cpp
    Shell/NUVAlertMessages.cpp
    Shell/NUVUserNotifications.cpp
    Shell/NotificationManager.cpp
    Shell/ComponentLogger.cpp
    Shell/ComponentLoggerImpl.cpp
    Shell/CodeBlockTimer.cpp
    Shell/NUVDataTransfers.cpp
  PUBLIC_LINKS NuvPlatform Mardel)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_shell_services_tests SOURCES tests/ShellServicesTests.cpp
               LINKS LirvaneShellServices NuvPlatformTesting)
  nuv_add_test(lirvane_user_notifications_tests SOURCES tests/UserNotificationsTests.cpp
               LINKS LirvaneShellServices NuvPlatformTesting)
  # Against the desktop's notification server (python3-dbusmock).
  nuv_add_test(lirvane_user_notifications_bus_tests SOURCES tests/UserNotificationsBusTests.cpp
               LINKS LirvaneShellServices NuvPlatformBus Qt6::Core Qt6::DBus)
endif()

# The PIN prompt of smart-card signing on Qt Widgets.
nuv_add_library(LirvanePinPrompt
  SOURCES Shell/PinDialog.cpp Shell/QtPinPrompt.cpp
  PUBLIC_LINKS NuvPlatform Qt6::Widgets OpenSSL::Crypto)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_pin_dialog_tests SOURCES tests/PinDialogTests.cpp
               LINKS LirvanePinPrompt)
endif()

# The transfers window on Qt Widgets: the program's TransfersPresenter.
nuv_add_library(LirvaneTransfersWindow
  SOURCES
    Shell/DataTransferItem.h
    Shell/DataTransfersState.h
    Shell/DataTransfersState.cpp
    Shell/DataTransfersView.cpp
    Shell/DataTransfersController.cpp
    Shell/DataTransfersManager.cpp
  PUBLIC_LINKS LirvaneShellServices NuvPlatform Qt6::Widgets
  PRIVATE_LINKS LirvaneEditing Mardel)
set_target_properties(LirvaneTransfersWindow PROPERTIES AUTOMOC ON)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_transfers_window_tests SOURCES tests/TransfersWindowTests.cpp
               LINKS LirvaneTransfersWindow LirvaneEditing NuvPlatformTesting)
  # The window on a real X server: place, stacking and focus.
  pkg_check_modules(NUV_XCB REQUIRED IMPORTED_TARGET xcb)
  nuv_add_test(lirvane_transfers_window_x11_tests SOURCES tests/TransfersWindowX11Tests.cpp
               LINKS LirvaneTransfersWindow LirvaneEditing NuvPlatformTesting PkgConfig::NUV_XCB
               RUN_UNDER xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb)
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
