# nuv_add_web_extension(<app extension target> HOST_NAME <native host name>)
#
# Writes the unpacked WebExtension into the app extension's bundle:
#   Contents/Resources/WebExtension/chromium/   manifest with the deployment's "key"
#   Contents/Resources/WebExtension/firefox/    manifest with the deployment's add-on id
# Both hold the same scripts and a config.js naming the native host.

set(NUV_WEB_EXTENSION_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The text of <key>name</key><string>...</string> in the deployment values.
function(_nuv_deployment_string out name)
  file(READ "${NUV_DEPLOYMENT_PLIST}" plist)
  string(REGEX MATCH "<key>${name}</key>[ \t\r\n]*<string>([^<]*)</string>" found "${plist}")
  if(NOT found)
    message(FATAL_ERROR "${NUV_DEPLOYMENT_PLIST}: no ${name}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(nuv_add_web_extension target)
  cmake_parse_arguments(ARG "" "HOST_NAME" "" ${ARGN})
  if(NOT ARG_HOST_NAME MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
    message(FATAL_ERROR "nuv_add_web_extension(${target}): bad host name ${ARG_HOST_NAME}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NUV_DEPLOYMENT_PLIST}")
  _nuv_deployment_string(NUV_WEB_EXTENSION_KEY BrowserExtensionChromiumKey)
  _nuv_deployment_string(NUV_WEB_EXTENSION_GECKO_ID BrowserExtensionFirefoxId)
  if(NOT NUV_WEB_EXTENSION_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "BrowserExtensionChromiumKey is not base64")
  endif()
  if(NUV_WEB_EXTENSION_GECKO_ID MATCHES "[\"\\\\]")
    message(FATAL_ERROR "BrowserExtensionFirefoxId holds a quote or backslash")
  endif()
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" NUV_WEB_EXTENSION_VERSION "${PROJECT_VERSION}")
  if(NOT NUV_WEB_EXTENSION_VERSION)
    set(NUV_WEB_EXTENSION_VERSION "1.0.0")
  endif()
  set(NUV_WEB_EXTENSION_HOST_NAME "${ARG_HOST_NAME}")

  get_target_property(bundle ${target} NUV_BUNDLE_DIR)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.WebExtension")
  set(outputs "")
  foreach(browser chromium firefox)
    configure_file("${NUV_WEB_EXTENSION_SOURCE_DIR}/manifest.${browser}.json.in"
                   "${generated}/${browser}/manifest.json" @ONLY)
    configure_file("${NUV_WEB_EXTENSION_SOURCE_DIR}/config.js.in" "${generated}/${browser}/config.js" @ONLY)
    set(destination "${bundle}/Contents/Resources/WebExtension/${browser}")
    foreach(source "${generated}/${browser}/manifest.json" "${generated}/${browser}/config.js"
                   "${NUV_WEB_EXTENSION_SOURCE_DIR}/content.js" "${NUV_WEB_EXTENSION_SOURCE_DIR}/background.js")
      get_filename_component(name "${source}" NAME)
      add_custom_command(
        OUTPUT "${destination}/${name}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${destination}"
        COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${destination}/${name}"
        DEPENDS "${source}"
        COMMENT "Copying ${browser}/${name} into the WebExtension"
        VERBATIM)
      list(APPEND outputs "${destination}/${name}")
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${outputs})
  set_source_files_properties(${outputs} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
endfunction()
