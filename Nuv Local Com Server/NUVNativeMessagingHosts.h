#pragma once

// The browsers' registration of the bridge's native-messaging host: one host
// manifest per browser in the current user's folders, naming the host inside
// the running server's bundle and admitting only the suite's extension.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

struct Error;
class Deployment;

// The host name browsers know an app extension's host by: its bundle
// identifier in lower case with "-" as "_" (browsers take only lower-case
// letters, digits, "_" and ".").
std::string nativeMessagingHostName(std::string_view bundleIdentifier);

// The Chromium extension id of a base64 DER public key: the first 16 bytes of
// its SHA-256, each hexadecimal digit 0-f written as a-p. Nothing when the
// key is not base64.
std::optional<std::string> chromiumExtensionId(std::string_view base64Key);

// "$XDG_CONFIG_HOME/chromium/NativeMessagingHosts/<name>.json" and
// "$HOME/.mozilla/native-messaging-hosts/<name>.json".
std::filesystem::path chromiumHostManifestPath(std::string_view hostName);
std::filesystem::path firefoxHostManifestPath(std::string_view hostName);

// The manifests' texts for the host at `executable`.
std::optional<std::string> chromiumHostManifest(std::string_view hostName, const std::filesystem::path& executable,
                                                const Deployment& deployment, Error* error = nullptr);
std::string firefoxHostManifest(std::string_view hostName, const std::filesystem::path& executable,
                                const Deployment& deployment);

// Writes both manifests, each atomically and only when its text differs.
bool registerNativeMessagingHost(std::string_view hostName, const std::filesystem::path& executable,
                                 const Deployment& deployment, Error* error = nullptr);

// Whether both manifests name the host at `executable`: a missing manifest, or
// one that names another path, gives false. Nothing when one cannot be read.
std::optional<bool> nativeMessagingHostIsRegistered(std::string_view hostName, const std::filesystem::path& executable,
                                                    Error* error = nullptr);

}  // namespace nuv
