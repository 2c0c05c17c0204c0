# Smart-card signing: the command entry, protocol, core and key over the
# platform's token ports, the answers and the log and metrics bridges.
nuv_add_library(LirvaneSmartCard
  SOURCES
    SmartCard/SmartCardLogger.cpp
    SmartCard/SmartCardMetrics.cpp
    SmartCard/SmartCardTables.cpp
    SmartCard/Responses.cpp
    SmartCard/Key.cpp
    SmartCard/Identity.cpp
    SmartCard/NuvSmartCardCore.cpp
    SmartCard/NuvSmartCardCommand.cpp
    SmartCard/NuvSmartCardWrapper.cpp
  PUBLIC_LINKS NuvPlatform NuvSmartCardWrapperPort Mardel NuvToolsMetricsBuilders NuvUtilities nlohmann_json::nlohmann_json
  PRIVATE_LINKS fmt::fmt PkgConfig::P11KIT)

if(NUV_BUILD_TESTS)
  nuv_add_test(lirvane_smartcard_tests
    SOURCES SmartCard/tests/SmartCardProtocolTests.cpp SmartCard/tests/SmartCardCoreTests.cpp
            SmartCard/tests/SmartCardKeyTests.cpp SmartCard/tests/SmartCardBridgesTests.cpp
    LINKS LirvaneSmartCard NuvPlatformTesting NuvPlatformSystemInfo PkgConfig::P11KIT)
endif()
