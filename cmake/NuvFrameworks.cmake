# Run as a script after a bundle's executable is linked:
#
#   cmake -DREADELF=<readelf> -DEXECUTABLE=<file>[|<file>...] -DLIBRARIES=<folder>
#         -DFRAMEWORKS=<bundle>/Contents/Frameworks -P NuvFrameworks.cmake
#
# EXECUTABLE names every program of the bundle ("|" between them): its main
# executable and the helpers beside it, which share one Frameworks folder.
#
# Makes the bundle self-contained: every shared library of the suite that the
# executables need, directly or through another of them, is copied from
# LIBRARIES (where the build puts the suite's shared libraries) into
# FRAMEWORKS as a plain file named by its SONAME. Libraries of the system are
# left to the system. Nothing is linked: signatures refuse symbolic links.
# Files in FRAMEWORKS that no executable needs any more are removed, so the
# folder holds exactly what the programs load.

cmake_policy(VERSION 3.25)

foreach(variable READELF EXECUTABLE LIBRARIES FRAMEWORKS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "NuvFrameworks.cmake: ${variable} is not set")
  endif()
endforeach()

# The NEEDED entries and the SONAME of one ELF file. A fourth argument
# "OPTIONAL" gives nothing for a file readelf cannot read instead of failing.
function(_nuv_elf_dynamic file needed_out soname_out)
  execute_process(COMMAND "${READELF}" -d -W "${file}"
                  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    if(ARGV3 STREQUAL "OPTIONAL")
      set(${needed_out} "" PARENT_SCOPE)
      set(${soname_out} "" PARENT_SCOPE)
      return()
    endif()
    message(FATAL_ERROR "readelf failed on ${file}: ${errors}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_lines "${dynamic}")
  set(needed "")
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" name "${line}")
    list(APPEND needed "${name}")
  endforeach()
  set(soname "")
  if(dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    set(soname "${CMAKE_MATCH_1}")
  endif()
  set(${needed_out} "${needed}" PARENT_SCOPE)
  set(${soname_out} "${soname}" PARENT_SCOPE)
endfunction()

# The suite's libraries by SONAME. Another target of a parallel build may be
# writing one of them right now: it cannot be one this bundle needs (those
# were linked before its executables), so a file that does not read as ELF
# yet is passed over.
file(GLOB candidates LIST_DIRECTORIES false "${LIBRARIES}/*.so*")
set(known_sonames "")
foreach(candidate IN LISTS candidates)
  if(IS_SYMLINK "${candidate}")
    continue()
  endif()
  _nuv_elf_dynamic("${candidate}" ignored soname OPTIONAL)
  if(soname)
    list(APPEND known_sonames "${soname}")
    set("_nuv_library_${soname}" "${candidate}")
  endif()
endforeach()

# Walk the needs from the executable through the suite's libraries.
set(wanted "")
# A program of the bundle not linked yet fills the folder once it is.
string(REPLACE "|" ";" executables "${EXECUTABLE}")
set(queue "")
foreach(executable IN LISTS executables)
  if(EXISTS "${executable}")
    list(APPEND queue "${executable}")
  endif()
endforeach()
while(queue)
  list(POP_FRONT queue current)
  _nuv_elf_dynamic("${current}" needed ignored)
  foreach(name IN LISTS needed)
    if(name IN_LIST known_sonames AND NOT name IN_LIST wanted)
      list(APPEND wanted "${name}")
      list(APPEND queue "${_nuv_library_${name}}")
    endif()
  endforeach()
endwhile()

file(MAKE_DIRECTORY "${FRAMEWORKS}")
file(GLOB present LIST_DIRECTORIES true "${FRAMEWORKS}/*")
foreach(item IN LISTS present)
  get_filename_component(name "${item}" NAME)
  if(IS_SYMLINK "${item}" OR IS_DIRECTORY "${item}" OR NOT name IN_LIST wanted)
    file(REMOVE_RECURSE "${item}")
  endif()
endforeach()
foreach(name IN LISTS wanted)
  file(REAL_PATH "${_nuv_library_${name}}" source)
  file(COPY_FILE "${source}" "${FRAMEWORKS}/${name}" ONLY_IF_DIFFERENT)
endforeach()
