/*
 * Builds, writes and checks the native-messaging host manifests that let Chromium and Firefox
 * start the bridge's host executable. Both manifests share one JSON shape from manifestText and
 * differ only in the key naming the admitted caller: an extension origin derived by hashing the
 * deployment's public key for Chromium, the deployment's extension id for Firefox. Writing goes
 * through readIfPresent and writeIfChanged so an identical file is left alone, and the
 * registration check reads the same two paths back.
 */
#include "Nuv Local Com Server/NUVNativeMessagingHosts.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/OutsideJson.h"
#include "platform/Deployment.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDescription = "Nuv Tools browser bridge";

fs::path configHome() {
    // XDG_CONFIG_HOME counts only when it is an absolute path; unset, empty or relative falls back
    // to ~/.config.
    const char* given = std::getenv("XDG_CONFIG_HOME");
    if (given && *given == '/') return given;
    return Platform::folders().home() / ".config";
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // EVP_DecodeBlock writes 3 bytes per 4-character group, padding included as zero bytes, so the
    // '=' count is subtracted afterwards: "QQ==" decodes to 3 bytes, of which 1 is kept.
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) < padding) return std::nullopt;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::string manifestText(std::string_view hostName, const fs::path& executable, const char* callersKey,
                         const std::string& caller) {
    const nlohmann::json manifest = {{"name", hostName},
                                     {"description", kDescription},
                                     {"path", executable.string()},
                                     {"type", "stdio"},
                                     {callersKey, nlohmann::json::array({caller})}};
    // Indent of 2, non-ASCII kept as UTF-8, invalid UTF-8 replaced instead of throwing; the
    // default json object orders keys alphabetically, so equal inputs give equal text for
    // writeIfChanged to compare.
    return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The file's text; nothing for a missing file; an error for any other failure.
std::optional<std::optional<std::string>> readIfPresent(const fs::path& path, Error* error) {
    std::error_code ec;
    // A directory or other non-regular entry at the path is reported as an error, not treated as a
    // missing file.
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
        Error::report(error, Error("NSPOSIXErrorDomain", EISDIR, path.string() + " is not a regular file"));
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is read before the fs::exists check runs; only a path confirmed absent, with no
        // error from that check, counts as missing.
        const int code = errno;
        if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
        Error::report(error, Error("NSPOSIXErrorDomain", code ? code : EIO, "cannot read " + path.string()));
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        Error::report(error, Error("NSPOSIXErrorDomain", EIO, "cannot read " + path.string()));
        return std::nullopt;
    }
    return std::optional<std::string>(text.str());
}

bool writeIfChanged(const fs::path& path, const std::string& text, Error* error) {
    // A missing file gives an empty inner optional, which never equals the text, so it gets
    // written; an identical file is not rewritten.
    const auto current = readIfPresent(path, error);
    if (!current) return false;
    if (*current == text) return true;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        Error::report(error, Error("NSPOSIXErrorDomain", ec.value(), "cannot make " + path.parent_path().string()));
        return false;
    }
    return replaceFileAtomically(path, text, 0644, error);
}

}  // namespace

std::string nativeMessagingHostName(std::string_view bundleIdentifier) {
    std::string name;
    // Only ASCII A-Z are lowered and '-' becomes '_'; every other byte passes through, so
    // "Nuv.Bridge-Host" gives "nuv.bridge_host".
    for (const char c : bundleIdentifier) {
        if (c >= 'A' && c <= 'Z') name += static_cast<char>(c - 'A' + 'a');
        else if (c == '-') name += '_';
        else name += c;
    }
    return name;
}

std::optional<std::string> chromiumExtensionId(std::string_view base64Key) {
    const std::optional<std::string> der = decodeBase64(base64Key);
    if (!der || der->empty()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der->data(), der->size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16)
        return std::nullopt;
    std::string id;
    // Each byte gives two letters, high nibble first, 0-15 mapped to a-p: byte 0x3F gives "dp",
    // and 16 bytes give a 32-letter id.
    for (int i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0x0F));
    }
    return id;
}

fs::path chromiumHostManifestPath(std::string_view hostName) {
    return configHome() / "chromium" / "NativeMessagingHosts" / (std::string(hostName) + ".json");
}

fs::path firefoxHostManifestPath(std::string_view hostName) {
    return Platform::folders().home() / ".mozilla" / "native-messaging-hosts" / (std::string(hostName) + ".json");
}

std::optional<std::string> chromiumHostManifest(std::string_view hostName, const fs::path& executable,
                                                const Deployment& deployment, Error* error) {
    const std::optional<std::string> id = chromiumExtensionId(deployment.chromiumExtensionKey());
    if (!id) {
        Error::report(error, Error("NSCocoaErrorDomain", 2048, "the deployment's BrowserExtensionChromiumKey is not base64"));
        return std::nullopt;
    }
    return manifestText(hostName, executable, "allowed_origins", "chrome-extension://" + *id + "/");
}

std::string firefoxHostManifest(std::string_view hostName, const fs::path& executable, const Deployment& deployment) {
    return manifestText(hostName, executable, "allowed_extensions", deployment.firefoxExtensionId());
}

bool registerNativeMessagingHost(std::string_view hostName, const fs::path& executable, const Deployment& deployment,
                                 Error* error) {
    const std::optional<std::string> chromium = chromiumHostManifest(hostName, executable, deployment, error);
    if (!chromium) return false;
    // The Chromium manifest is built and written first; if either step fails, the Firefox manifest
    // is not written.
    return writeIfChanged(chromiumHostManifestPath(hostName), *chromium, error) &&
           writeIfChanged(firefoxHostManifestPath(hostName), firefoxHostManifest(hostName, executable, deployment),
                          error);
}

std::optional<bool> nativeMessagingHostIsRegistered(std::string_view hostName, const fs::path& executable,
                                                    Error* error) {
    bool registered = true;
    // The loop continues after a mismatch, so a read failure on the second manifest still gives
    // nothing rather than false.
    for (const fs::path& path : {chromiumHostManifestPath(hostName), firefoxHostManifestPath(hostName)}) {
        const auto text = readIfPresent(path, error);
        if (!text) return std::nullopt;
        // A missing file or unparsable text leaves manifest empty, so every field reads as an
        // empty string, as does a non-object manifest or a non-string field.
        const std::optional<nlohmann::json> manifest = *text ? parseOutsideJson(**text) : std::nullopt;
        auto field = [&](const char* key) -> std::string {
            if (!manifest || !manifest->is_object()) return {};
            const auto value = manifest->find(key);
            return value != manifest->end() && value->is_string() ? value->get<std::string>() : std::string();
        };
        // Only name and path are compared; the admitted extensions are not checked.
        const bool names = field("name") == hostName && field("path") == executable.string();
        registered = registered && names;
    }
    return registered;
}

}  // namespace nuv
