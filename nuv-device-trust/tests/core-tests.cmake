# Tests of the runner, the errors and logging, the tool runner and the
# system-state checks.
nuv_add_test(device_trust_runner_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/RunnerTests.cpp"
  LINKS NuvDeviceTrustCore NuvPlatformTesting NuvPlatformSystemInfo)

# The shared library exports the host's interface only and links no Qt.
add_test(NAME device_trust_library_exports
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/library-exports.sh" "$<TARGET_FILE:nuv_device_trust>"
    nuv::NUVFirewallCheck:: nuv::NUVDiskEncryptionCheck:: nuv::NUVOSVersionCheck::
    nuv::NUVFileVaultEncryptionCheck:: nuv::NUVCheckpointEncryptionCheck::)

nuv_add_test(device_trust_tool_runner_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ToolRunnerTests.cpp"
  LINKS NuvDeviceTrustCore NuvPlatformTesting)

nuv_add_test(device_trust_system_state_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/SystemStateChecksTests.cpp"
  LINKS NuvDeviceTrustCore NuvPlatformTesting NuvPlatformSystemInfo)
