# Nuv Edit's editing workflow: the workflow object with file information,
# download and open, uploads of saves and their results, the save watcher,
# the cache scan, and the launch command that starts a download.

nuv_add_library(LirvaneWorkflow
  SOURCES
    EditingServices.cpp
    NUVRemoteFileOperations.cpp
    DownloadAndOpen.cpp
    GuardedCommit.cpp
    UnsentSaveBeforeDownload.cpp
    LeftoverItems.cpp
    SaveRounds.cpp
    FinderExtensionFileOperations.cpp
    UploadOfASave.cpp
    UploadResults.cpp
    DirectoryWatcher.cpp
    NUVCacheFileScanner.cpp
    NUVLaunchCommand.cpp
  PUBLIC_LINKS LirvaneEditing LirvaneShellServices NuvCloudCalls NuvPlatform nlohmann_json::nlohmann_json
  PRIVATE_LINKS LirvaneIntake LirvaneDefaultApps NuvToolsMetricsBuilders NuvKeychainItems NuvCloudClient NuvUtilities
                Mardel fmt::fmt)

if(NUV_BUILD_TESTS)
  set(workflow_test_links LirvaneWorkflow NuvCloudCalls NuvCloudStandin NuvKeychainItems NuvKeychainTesting
      NuvPlatformTesting NuvPlatformFsEvents NuvToolsMetricsBuilders NuvHttpTesting LirvaneShellServices
      nlohmann_json::nlohmann_json)
  nuv_add_test(lirvane_download_tests SOURCES tests/DownloadTests.cpp
               LINKS ${workflow_test_links} LirvaneDefaultApps NuvDefaultApplications)
  nuv_add_test(lirvane_upload_tests SOURCES tests/UploadTests.cpp LINKS ${workflow_test_links})
  nuv_add_test(lirvane_upload_results_tests SOURCES tests/UploadResultsTests.cpp LINKS ${workflow_test_links})
  nuv_add_test(lirvane_save_watcher_tests SOURCES tests/SaveWatcherTests.cpp LINKS ${workflow_test_links})
  nuv_add_test(lirvane_cache_scan_tests SOURCES tests/CacheScanTests.cpp LINKS ${workflow_test_links})
  nuv_add_test(lirvane_leftover_items_tests SOURCES tests/LeftoverItemsTests.cpp LINKS ${workflow_test_links})
endif()

if(NUV_BUILD_TESTS)
  # From a save to its upload, and from a launch request to the open, against the stand-in.
  nuv_add_benchmark(lirvane_editing_benchmarks SOURCES benchmarks/EditingWorkflowBenchmark.cpp
                    LINKS ${workflow_test_links})
endif()
