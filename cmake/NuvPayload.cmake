# Run as a script: copies the installer's payload into its resources.
#
#   cmake -DDESTINATION=<Resources folder> -DSTAMP=<file>
#         "-DPAYLOAD=<source>|<name>;..." "-DKNOWN=<name>;..." -P NuvPayload.cmake
#
# Each source (a bundle folder or a single program) is mirrored to
# DESTINATION/<name>: files are copied (never linked) when they differ,
# anything the source no longer holds is removed. A source that is or holds a
# symbolic link, or anything but folders and regular files, stops the build:
# signatures refuse links and the installer copies neither. A KNOWN name that
# is not among the PAYLOAD items (an item no longer built or configured) leaves the
# resources. STAMP is touched whenever something changed, so the signature
# that covers the payload is made again.

cmake_policy(VERSION 3.25)

foreach(variable DESTINATION STAMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "NuvPayload.cmake: ${variable} is not set")
  endif()
endforeach()

set(changed FALSE)
set(names "")

function(_nuv_refuse_special path)
  if(IS_SYMLINK "${path}")
    message(FATAL_ERROR "Payload item ${path} is a symbolic link; the payload holds none")
  endif()
  if(NOT IS_DIRECTORY "${path}" AND NOT EXISTS "${path}")
    message(FATAL_ERROR "Payload item ${path} is missing")
  endif()
endfunction()

foreach(item IN LISTS PAYLOAD)
  string(FIND "${item}" "|" bar REVERSE)
  string(SUBSTRING "${item}" 0 ${bar} source)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${item}" ${after} -1 name)
  list(APPEND names "${name}")
  set(target "${DESTINATION}/${name}")
  _nuv_refuse_special("${source}")
  if(NOT IS_DIRECTORY "${source}")
    if(IS_DIRECTORY "${target}")
      file(REMOVE_RECURSE "${target}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${source}" "${target}"
                    RESULT_VARIABLE different OUTPUT_QUIET ERROR_QUIET)
    if(different)
      file(MAKE_DIRECTORY "${DESTINATION}")
      file(COPY_FILE "${source}" "${target}")
      set(changed TRUE)
    endif()
    continue()
  endif()

  # A bundle: every entry below it, folders first.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${source}" "${source}/*")
  list(SORT entries)
  set(wanted "")
  file(MAKE_DIRECTORY "${target}")
  foreach(entry IN LISTS entries)
    set(from "${source}/${entry}")
    set(to "${target}/${entry}")
    list(APPEND wanted "${entry}")
    _nuv_refuse_special("${from}")
    if(IS_DIRECTORY "${from}")
      if(NOT IS_DIRECTORY "${to}" OR IS_SYMLINK "${to}")
        file(REMOVE_RECURSE "${to}")
        file(MAKE_DIRECTORY "${to}")
        set(changed TRUE)
      endif()
    else()
      if(IS_DIRECTORY "${to}" OR IS_SYMLINK "${to}")
        file(REMOVE_RECURSE "${to}")
      endif()
      execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${from}" "${to}"
                      RESULT_VARIABLE different OUTPUT_QUIET ERROR_QUIET)
      if(different)
        file(COPY_FILE "${from}" "${to}")
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  # What the source no longer holds.
  file(GLOB_RECURSE present LIST_DIRECTORIES true RELATIVE "${target}" "${target}/*")
  foreach(entry IN LISTS present)
    if(NOT entry IN_LIST wanted AND (EXISTS "${target}/${entry}" OR IS_SYMLINK "${target}/${entry}"))
      file(REMOVE_RECURSE "${target}/${entry}")
      set(changed TRUE)
    endif()
  endforeach()
endforeach()

foreach(name IN LISTS KNOWN)
  if(NOT name IN_LIST names AND (EXISTS "${DESTINATION}/${name}" OR IS_SYMLINK "${DESTINATION}/${name}"))
    file(REMOVE_RECURSE "${DESTINATION}/${name}")
    set(changed TRUE)
  endif()
endforeach()

if(changed OR NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
