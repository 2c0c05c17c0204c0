# Compile settings shared by every target of the project's own code.
# Third-party headers come from imported targets and are therefore system
# headers: the warnings below apply to our code only.
function(nuv_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wpedantic
                         -Wno-missing-field-initializers)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# nuv_add_library(<target> [SHARED|STATIC] SOURCES ... [PUBLIC_LINKS ...] [PRIVATE_LINKS ...])
function(nuv_add_library target)
  cmake_parse_arguments(ARG "SHARED;STATIC" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  add_library(${target} ${kind} ${ARG_SOURCES})
  nuv_project_target(${target})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
endfunction()
