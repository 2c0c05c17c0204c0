# Automatic updates: version numbers (shared with the installer), the release
# manifest, code-signature checks and the update manager.

pkg_check_modules(NUV_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

nuv_add_library(NVVersionNumber STATIC
  SOURCES Autoupdate/NVVersionNumber.cpp
  PRIVATE_LINKS PkgConfig::NUV_GLIB)

nuv_add_library(NuvUpgradeManifest STATIC
  SOURCES Autoupdate/NUVUpgradeInfo.cpp Autoupdate/ManifestJson.cpp
  PUBLIC_LINKS NVVersionNumber NuvPlatform NuvHttp Mardel nlohmann_json::nlohmann_json)

# The code-signature classes over the process's CodeSigning port.
nuv_add_library(NuvKYVCodeSigning STATIC
  SOURCES Autoupdate/KYVSecStaticCode.cpp "Autoupdate/NSError+KYVUtils.cpp"
  PUBLIC_LINKS NuvCodeSigning NuvPlatform)

# The update manager, with its transport over the cloud client's helpers.
nuv_add_library(NuvUpgradeManager STATIC
  SOURCES
    Autoupdate/UpgradeTransport.cpp
    Autoupdate/NUVUpgradeManager.cpp
    Autoupdate/NUVUpgradeManagerInstall.cpp
  PUBLIC_LINKS NuvUpgradeManifest NuvKYVCodeSigning NuvHttp NuvPlatform
  PRIVATE_LINKS NuvCloudClient NuvToolsMetricsBuilders NuvDeviceIdFacade NuvPlatformBus NuvChildProcesses
                NuvUtilities Mardel)

if(NUV_BUILD_TESTS)
  nuv_add_test(autoupdate_version_tests
    SOURCES Autoupdate/tests/NVVersionNumberTests.cpp
    LINKS NVVersionNumber)
  nuv_add_test(autoupdate_manifest_tests
    SOURCES Autoupdate/tests/NUVUpgradeInfoTests.cpp
    LINKS NuvUpgradeManifest)
  nuv_add_test(autoupdate_kyv_tests
    SOURCES Autoupdate/tests/KYVCodeSigningTests.cpp
    LINKS NuvKYVCodeSigning NuvCodeSigningTesting NuvPlatformTesting)
  nuv_add_test(autoupdate_manager_tests
    SOURCES Autoupdate/tests/NUVUpgradeManagerTests.cpp
    LINKS NuvUpgradeManager NuvCodeSigningTesting NuvPlatformTesting NuvHttpTesting NuvCloudClient)
  nuv_add_test(autoupdate_end_to_end_tests
    SOURCES Autoupdate/tests/UpdateEndToEndTests.cpp
    LINKS NuvUpgradeManager NuvCodeSigning NuvHttpTesting NuvTestAuthority NuvPlatformTesting NuvPlatformBus
          NuvCloudClient Mardel)
endif()

# The manifest's reading and choice of entry under libFuzzer (fuzzing build only).
nuv_add_fuzzer(autoupdate_manifest_fuzzer
  SOURCES Autoupdate/fuzz/ManifestFuzzer.cpp
  LINKS NuvUpgradeManifest
  SEEDS Autoupdate/fuzz/seeds)
