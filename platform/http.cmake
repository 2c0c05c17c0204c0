# The outgoing HTTP client: the port, its libcurl adapter, and for tests a fake
# client and a loopback server.

nuv_add_library(NuvHttp SHARED
  SOURCES
    HttpClient.cpp
    Url.cpp
    linux/CurlHttpClient.cpp
    linux/CurlBodies.cpp
  PUBLIC_LINKS NuvPlatform
  PRIVATE_LINKS CURL::libcurl)

nuv_add_library(NuvHttpTesting
  SOURCES
    testing/FakeHttpClient.cpp
    testing/LoopbackHttpServer.cpp
    testing/LoopbackTlsServer.cpp
  PUBLIC_LINKS NuvHttp Threads::Threads
  PRIVATE_LINKS OpenSSL::SSL ZLIB::ZLIB)

if(NUV_BUILD_TESTS)
  nuv_add_test(platform_http_tests
    SOURCES tests/HttpClientTests.cpp tests/HttpHeadersTests.cpp tests/HttpStreamingTests.cpp
            tests/UrlTests.cpp tests/HttpProxyTests.cpp
    LINKS NuvHttp NuvHttpTesting NuvPlatformTesting CURL::libcurl)
endif()
