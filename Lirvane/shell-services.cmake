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
