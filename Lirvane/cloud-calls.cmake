# The cloud service client's calls: the token grants, the request executor,
# the REST calls and the result-code facade.

nuv_add_library(NuvCloudCalls
  SOURCES
    "Nuv API/NUVCloudServices.cpp"
    "Nuv API/NUVFormEncoding.cpp"
    "Nuv API/NUVAuthenticationManager.cpp"
    "Nuv API/NUVTokenRequest.cpp"
    "Nuv API/NUVV2APIRequest.cpp"
    "Nuv API/NUVV2ApiRequests.cpp"
    "Nuv API/NUVV2Api.cpp"
    "Nuv API/NUVEditApi.cpp"
  PUBLIC_LINKS NuvCloudClient LirvaneEditing NuvHttp nlohmann_json::nlohmann_json
  PRIVATE_LINKS NuvKeychainItems NuvUtilities Mardel fmt::fmt)
