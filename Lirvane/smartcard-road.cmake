# A page's road to the smart cards, end to end: the real Nuv Local Com Server
# and the real Nuv Edit on the sandbox's bus, a SoftHSM2 token made by the
# test, and the PIN typed into Nuv Edit's dialog on an X server through XTest.
# It uses the suite's fixed port 17223.

if(NUV_BUILD_TESTS)
  pkg_check_modules(NUV_XCB_XTEST REQUIRED IMPORTED_TARGET xcb xcb-xtest)

  nuv_add_test(lirvane_smartcard_road_tests
    SOURCES SmartCard/tests/SmartCardRoadTests.cpp
    LINKS LirvaneSmartCard NuvSmartCardPkcs11 NuvPlatformTesting NuvPlatformBus NuvPlatformQt
          PkgConfig::NUV_XCB_XTEST OpenSSL::Crypto Qt6::Core
    TIMEOUT 600
    RUN_UNDER xvfb-run -a -s "-screen 0 1280x800x24")
  target_compile_definitions(lirvane_smartcard_road_tests PRIVATE
    NUV_SERVER_EXECUTABLE="$<TARGET_FILE:NuvLocalComServer>"
    NUV_STANDIN_EXECUTABLE=""
    NUV_EDIT_EXECUTABLE="$<TARGET_FILE:NuvEdit>")
  add_dependencies(lirvane_smartcard_road_tests NuvEdit NuvLocalComServer nuv-open)
  set_tests_properties(lirvane_smartcard_road_tests PROPERTIES RESOURCE_LOCK nuv_server_ports)
endif()

if(NUV_BUILD_TESTS)
  nuv_add_benchmark(lirvane_smartcard_road_benchmarks SOURCES benchmarks/SmartCardRoadBenchmark.cpp
    LINKS LirvaneSmartCard NuvSmartCardPkcs11 NuvPlatformBus NuvPlatformQt NuvPlatformTesting Qt6::Core GTest::gtest)
  target_compile_definitions(lirvane_smartcard_road_benchmarks PRIVATE
    NUV_SERVER_EXECUTABLE="$<TARGET_FILE:NuvLocalComServer>"
    NUV_STANDIN_EXECUTABLE=""
    NUV_EDIT_EXECUTABLE="$<TARGET_FILE:NuvEdit>")
  add_dependencies(lirvane_smartcard_road_benchmarks NuvEdit NuvLocalComServer nuv-open)
  set_tests_properties(lirvane_smartcard_road_benchmarks PROPERTIES RESOURCE_LOCK nuv_server_ports)
endif()
