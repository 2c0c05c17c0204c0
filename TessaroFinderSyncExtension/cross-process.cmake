# Nuv Edit's save watcher against a revision downloaded by another process.
if(NUV_BUILD_TESTS)
  # The extension's side of the two-process test.
  add_executable(RevisionCheckHost tests/RevisionCheckHost.cpp)
  nuv_project_target(RevisionCheckHost)
  target_link_libraries(RevisionCheckHost PRIVATE ${extension_test_links} LirvaneDefaultApps)
  nuv_add_test(finder_extension_cross_process_tests SOURCES tests/CrossProcessTests.cpp
               LINKS ${extension_test_links} TIMEOUT 300)
  target_compile_definitions(finder_extension_cross_process_tests PRIVATE
    NUV_REVISION_CHECK_HOST="$<TARGET_FILE:RevisionCheckHost>")
  add_dependencies(finder_extension_cross_process_tests RevisionCheckHost)
endif()
