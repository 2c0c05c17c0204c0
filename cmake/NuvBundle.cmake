# Programs are built as application bundles in the build tree:
#
#   <OUTPUT_DIRECTORY>/<Application Name>.app/
#     Contents/Info.plist                    from Info.plist.in
#     Contents/MacOS/<Application Name>      the executable
#     Contents/Resources/Deployment.plist    the deployment values
#     Contents/Resources/...                 the program's own resources
#     Contents/Frameworks/<SONAME>           the suite's shared libraries it loads
#
# Every bundle is self-contained: the suite's shared libraries that its
# executable needs lie as plain files (never links) under their SONAMEs in its
# own Contents/Frameworks, and the executable finds them there alone (RUNPATH
# $ORIGIN/../Frameworks). The suite's shared libraries are built into one
# folder, ${CMAKE_BINARY_DIR}/lib, and find each other beside themselves
# (RUNPATH $ORIGIN), so a copied bundle runs with the build tree gone.

set(NUV_BUNDLE_TEMPLATE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(NUV_SHARED_LIBRARY_DIR "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${NUV_SHARED_LIBRARY_DIR}")
set(NUV_DEPLOYMENT_PLIST "${CMAKE_CURRENT_LIST_DIR}/Deployment.plist" CACHE FILEPATH
    "The deployment values copied into every bundle (the committed file holds placeholders)")

# Code signing of the bundles, off unless all three are given (keys are never
# committed): the signer's private key, its certificate followed by any
# intermediates, and the anchor that verifying programs trust. With them every
# bundle is signed after it is built, with the anchor in its resources as
# "CodeSigningAnchor.pem" (the deployment's "CodeSigningAnchor").
set(NUV_CODESIGN_KEY "" CACHE FILEPATH "PEM private key that signs the bundles (unset: no signing)")
set(NUV_CODESIGN_CERTS "" CACHE FILEPATH "PEM signing certificate followed by its intermediates")
set(NUV_CODESIGN_ANCHOR "" CACHE FILEPATH "PEM anchor certificate put into every bundle's resources")

# Text made safe for an XML plist's <string> element.
function(_nuv_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# nuv_add_app(<target> NAME "<Application Name>" IDENTIFIER <bundle id>
#             [VERSION x.y.z] [SHORT_VERSION x.y] SOURCES ... [LINKS ...]
#             [RESOURCES files...] [OUTPUT_DIRECTORY dir] [BUNDLE_EXTENSION app|appex]
#             [SIGN_DEPENDS files...])
#
# BUNDLE_EXTENSION "appex" builds an app extension ("<Name>.appex", package
# type "XPC!"), for instance into another bundle's "Contents/PlugIns".
#
# The target name has no blanks; the executable and CFBundleExecutable carry
# NAME exactly.
# SIGN_DEPENDS names further files whose change signs the bundle again (a
# payload copied into it after the build). VERSION defaults to the project's
# version, SHORT_VERSION to
# the first two parts of VERSION, OUTPUT_DIRECTORY to
# ${CMAKE_BINARY_DIR}/Applications. The target's NUV_BUNDLE_DIR property holds
# the bundle's path.
function(nuv_add_app target)
  cmake_parse_arguments(ARG "" "NAME;IDENTIFIER;VERSION;SHORT_VERSION;OUTPUT_DIRECTORY;BUNDLE_EXTENSION"
                        "SOURCES;LINKS;RESOURCES;SIGN_DEPENDS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nuv_add_app(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(target MATCHES "[ \t]")
    message(FATAL_ERROR "nuv_add_app(${target}): a target name has no blanks")
  endif()
  if(NOT ARG_NAME OR NOT ARG_IDENTIFIER OR NOT ARG_SOURCES)
    message(FATAL_ERROR "nuv_add_app(${target}): NAME, IDENTIFIER and SOURCES are required")
  endif()
  if(ARG_NAME MATCHES "[/\\]")
    message(FATAL_ERROR "nuv_add_app(${target}): NAME \"${ARG_NAME}\" must be a single file name")
  endif()
  if(NOT ARG_BUNDLE_EXTENSION)
    set(ARG_BUNDLE_EXTENSION "app")
  endif()
  if(ARG_BUNDLE_EXTENSION STREQUAL "app")
    set(NUV_BUNDLE_PACKAGE_TYPE "APPL")
  elseif(ARG_BUNDLE_EXTENSION STREQUAL "appex")
    set(NUV_BUNDLE_PACKAGE_TYPE "XPC!")
  else()
    message(FATAL_ERROR "nuv_add_app(${target}): BUNDLE_EXTENSION is app or appex")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION "${PROJECT_VERSION}")
    if(NOT ARG_VERSION)
      set(ARG_VERSION "1.0.0")
    endif()
  endif()
  if(NOT ARG_SHORT_VERSION)
    string(REGEX MATCH "^[0-9]+(\\.[0-9]+)?" ARG_SHORT_VERSION "${ARG_VERSION}")
    if(NOT ARG_SHORT_VERSION)
      set(ARG_SHORT_VERSION "${ARG_VERSION}")
    endif()
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/Applications")
  endif()
  get_filename_component(output_dir "${ARG_OUTPUT_DIRECTORY}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(bundle "${output_dir}/${ARG_NAME}.${ARG_BUNDLE_EXTENSION}")
  set(resources "${bundle}/Contents/Resources")

  # Info.plist: filled in at configure time, copied into the bundle at build
  # time so that a bundle folder removed by hand comes back with the build.
  _nuv_xml_escape(NUV_BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  _nuv_xml_escape(NUV_BUNDLE_NAME "${ARG_NAME}")
  _nuv_xml_escape(NUV_BUNDLE_EXECUTABLE "${ARG_NAME}")
  _nuv_xml_escape(NUV_BUNDLE_VERSION "${ARG_VERSION}")
  _nuv_xml_escape(NUV_BUNDLE_SHORT_VERSION "${ARG_SHORT_VERSION}")
  set(info_generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.plist")
  configure_file("${NUV_BUNDLE_TEMPLATE_DIR}/Info.plist.in" "${info_generated}" @ONLY)

  set(bundle_files "${bundle}/Contents/Info.plist" "${resources}/Deployment.plist")
  set(copies "${info_generated}" "${NUV_DEPLOYMENT_PLIST}")
  foreach(resource IN LISTS ARG_RESOURCES)
    get_filename_component(source "${resource}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(resource_name "${source}" NAME)
    if(resource_name STREQUAL "Deployment.plist")
      message(FATAL_ERROR "nuv_add_app(${target}): Deployment.plist comes from NUV_DEPLOYMENT_PLIST")
    endif()
    list(APPEND bundle_files "${resources}/${resource_name}")
    list(APPEND copies "${source}")
  endforeach()

  foreach(destination source IN ZIP_LISTS bundle_files copies)
    get_filename_component(destination_dir "${destination}" DIRECTORY)
    get_filename_component(destination_name "${destination}" NAME)
    add_custom_command(
      OUTPUT "${destination}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${destination_dir}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${destination}"
      DEPENDS "${source}"
      COMMENT "Copying ${destination_name} into ${ARG_NAME}.${ARG_BUNDLE_EXTENSION}"
      VERBATIM)
  endforeach()

  # The bundle's files are sources of the program's target, so building the
  # program brings its bundle up to date.
  add_executable(${target} ${ARG_SOURCES} ${bundle_files})
  set_source_files_properties(${bundle_files} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_NAME}"
    # A generator expression keeps multi-configuration generators from adding
    # a per-configuration folder inside the bundle.
    RUNTIME_OUTPUT_DIRECTORY "$<1:${bundle}/Contents/MacOS>"
    NUV_BUNDLE_DIR "${bundle}"
    NUV_BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  nuv_project_target(${target})
  if(ARG_LINKS)
    target_link_libraries(${target} PRIVATE ${ARG_LINKS})
  endif()
  _nuv_bundle_frameworks(${target} "${bundle}")
  _nuv_sign_bundle(${target} "${bundle}" "${bundle_files};${ARG_SIGN_DEPENDS}")
endfunction()

# The executable looks for shared libraries of the suite only in its bundle's
# Frameworks, which the build fills after each link.
function(_nuv_bundle_frameworks target bundle)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "$ORIGIN/../Frameworks"
    NUV_BUNDLE_EXECUTABLES "$<TARGET_FILE:${target}>")
  _nuv_fill_frameworks(${target} ${target} "${bundle}")
endfunction()

# Copies the shared libraries that all programs of `bundle_target`'s bundle
# need into its Frameworks once `built_target` is linked.
function(_nuv_fill_frameworks built_target bundle_target bundle)
  add_custom_command(TARGET ${built_target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DREADELF=${CMAKE_READELF}"
            "-DEXECUTABLE=$<JOIN:$<TARGET_GENEX_EVAL:${bundle_target},$<TARGET_PROPERTY:${bundle_target},NUV_BUNDLE_EXECUTABLES>>,|>"
            "-DLIBRARIES=${NUV_SHARED_LIBRARY_DIR}" "-DFRAMEWORKS=${bundle}/Contents/Frameworks"
            -P "${NUV_BUNDLE_TEMPLATE_DIR}/NuvFrameworks.cmake"
    COMMENT "Copying the shared libraries of ${bundle_target}'s bundle into its Frameworks"
    VERBATIM)
endfunction()

# A further program in a bundle's Contents/MacOS, beside its main executable:
# it loads the suite's libraries from the bundle's Frameworks, which then hold
# what both need.
function(nuv_add_bundle_executable bundle_target target)
  get_target_property(bundle ${bundle_target} NUV_BUNDLE_DIR)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "$<1:${bundle}/Contents/MacOS>"
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "$ORIGIN/../Frameworks")
  set_property(TARGET ${bundle_target} APPEND PROPERTY NUV_BUNDLE_EXECUTABLES "$<TARGET_FILE:${target}>")
  add_dependencies(${bundle_target} ${target})
  _nuv_fill_frameworks(${target} ${bundle_target} "${bundle}")
endfunction()

# Every shared library of the project finds the others beside itself, in the
# build tree's library folder as in a bundle's Frameworks. Called once, at the
# end of the top-level directory, when every target exists.
function(_nuv_finish_shared_libraries)
  nuv_all_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${NUV_SHARED_LIBRARY_DIR}"
        BUILD_WITH_INSTALL_RPATH TRUE
        INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
endfunction()

# Every target the project has defined so far, in all its folders.
function(nuv_all_targets out)
  set(all "")
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} "${all}" PARENT_SCOPE)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _nuv_finish_shared_libraries)

# Signs a built bundle when the code-signing settings are given: the anchor
# goes into its resources first, then nuv-codesign seals and signs the whole
# bundle. Re-signs whenever the program or a bundle file changes. A bundle
# that embeds others is signed after them (its signing depends on their
# signature stamps through the target dependency).
function(_nuv_sign_bundle target bundle bundle_files)
  if(NOT NUV_CODESIGN_KEY AND NOT NUV_CODESIGN_CERTS AND NOT NUV_CODESIGN_ANCHOR)
    return()
  endif()
  if(NOT NUV_CODESIGN_KEY OR NOT NUV_CODESIGN_CERTS OR NOT NUV_CODESIGN_ANCHOR)
    message(FATAL_ERROR "NUV_CODESIGN_KEY, NUV_CODESIGN_CERTS and NUV_CODESIGN_ANCHOR go together")
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.codesign.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${NUV_CODESIGN_ANCHOR}" "${bundle}/Contents/Resources/CodeSigningAnchor.pem"
    COMMAND "$<TARGET_FILE:nuv-codesign>" sign --key "${NUV_CODESIGN_KEY}" --cert "${NUV_CODESIGN_CERTS}" "${bundle}"
    COMMAND "$<TARGET_FILE:nuv-codesign>" verify --anchor "${NUV_CODESIGN_ANCHOR}" "${bundle}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${target} nuv-codesign ${bundle_files} "${NUV_CODESIGN_KEY}" "${NUV_CODESIGN_CERTS}"
            "${NUV_CODESIGN_ANCHOR}"
    COMMENT "Signing ${bundle}"
    VERBATIM)
  add_custom_target(${target}_codesign ALL DEPENDS "${stamp}")
endfunction()
