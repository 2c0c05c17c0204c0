# Nuv Tools Installer: the program, and its payload copied into its resources.
#
#   Nuv Tools Installer.app/Contents/Resources/
#     Nuv Edit.app, Nuv Local Com Server.app   always
#     Nuv Device Trust.app                     when the build has that program
#     Nuv Tools Pendra.app                     when NUV_PENDRA_BUNDLE names one
#     nuv-open                                 the launcher the installer starts programs with
#
# Every payload item is a copy, never a link; each bundle carries its own
# Frameworks. The installer's signature is made after the payload is in
# place, so the updater's check of the installer covers the payload.
#
# The payload is gathered at the end of the configuration, when every
# program's target exists.

set(NUV_PENDRA_BUNDLE "" CACHE PATH
    "The outside application Nuv Tools Pendra (a bundle folder the deployment supplies) put into the installer's payload")

set(_nuv_payload_stamp "${CMAKE_BINARY_DIR}/NuvToolsInstallerPayload.stamp")

nuv_add_app(NuvToolsInstaller
  NAME "Nuv Tools Installer"
  IDENTIFIER "com.nuv.Nuv-Edit-Installer"
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/Nuv Tools Install Source/main.cpp"
  LINKS NuvToolsInstallApp NuvInstallerMetrics NuvPlatformQt NuvPlatformBus NuvHttp NuvCrashReporter
        Qt6::Widgets Qt6::DBus
  SIGN_DEPENDS "${_nuv_payload_stamp}")

# The payload's bundles, found by their identifiers among the built bundles.
function(_nuv_bundle_target_of identifier out)
  set(${out} "" PARENT_SCOPE)
  nuv_all_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(candidate ${target} NUV_BUNDLE_IDENTIFIER)
    if(candidate STREQUAL identifier)
      set(${out} ${target} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(_nuv_installer_payload)
  get_target_property(_nuv_installer_bundle NuvToolsInstaller NUV_BUNDLE_DIR)
  set(_nuv_payload_stamp "${CMAKE_BINARY_DIR}/NuvToolsInstallerPayload.stamp")
  set(_nuv_payload_items "")
  set(_nuv_payload_targets nuv-open)
  foreach(identifier "com.Nuv.Nuv-Edit" "com.nuv.Nuv-Local-Com-Server" "com.nuv.Nuv-Device-Trust")
    _nuv_bundle_target_of("${identifier}" payload_target)
    if(NOT payload_target)
      if(identifier STREQUAL "com.nuv.Nuv-Device-Trust")
        continue()  # joins the payload once the build has it
      endif()
      message(FATAL_ERROR "The installer's payload lacks the bundle ${identifier}")
    endif()
    get_target_property(payload_bundle ${payload_target} NUV_BUNDLE_DIR)
    get_filename_component(payload_name "${payload_bundle}" NAME)
    list(APPEND _nuv_payload_items "${payload_bundle}|${payload_name}")
    list(APPEND _nuv_payload_targets ${payload_target})
  endforeach()
  if(NUV_PENDRA_BUNDLE)
    if(NOT IS_DIRECTORY "${NUV_PENDRA_BUNDLE}" OR NOT EXISTS "${NUV_PENDRA_BUNDLE}/Contents/Info.plist")
      message(FATAL_ERROR "NUV_PENDRA_BUNDLE (${NUV_PENDRA_BUNDLE}) is not an application bundle")
    endif()
    list(APPEND _nuv_payload_items "${NUV_PENDRA_BUNDLE}|Nuv Tools Pendra.app")
  endif()
  list(APPEND _nuv_payload_items "$<TARGET_FILE:nuv-open>|nuv-open")

  add_custom_target(NuvToolsInstallerPayload
    COMMAND "${CMAKE_COMMAND}" "-DDESTINATION=${_nuv_installer_bundle}/Contents/Resources"
            "-DSTAMP=${_nuv_payload_stamp}" "-DPAYLOAD=${_nuv_payload_items}"
            "-DKNOWN=Nuv Edit.app;Nuv Local Com Server.app;Nuv Device Trust.app;Nuv Tools Pendra.app;nuv-open"
            -P "${PROJECT_SOURCE_DIR}/cmake/NuvPayload.cmake"
    BYPRODUCTS "${_nuv_payload_stamp}"
    COMMENT "Copying the payload into Nuv Tools Installer.app"
    VERBATIM)
  foreach(payload_target IN LISTS _nuv_payload_targets)
    add_dependencies(NuvToolsInstallerPayload ${payload_target})
    if(TARGET ${payload_target}_codesign)
      add_dependencies(NuvToolsInstallerPayload ${payload_target}_codesign)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _nuv_installer_payload)
# Building the installer brings its payload up to date.
add_dependencies(NuvToolsInstaller NuvToolsInstallerPayload)

if(NUV_BUILD_TESTS)
  include("${CMAKE_CURRENT_LIST_DIR}/tests/app-tests.cmake")
endif()
