// Feeds bytes through the release manifest's reading and the choice of entry,
// then through what the update manager derives from the entry it got.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Lirvane/Autoupdate/ManifestJson.h"
#include "Lirvane/Autoupdate/NUVUpgradeInfo.h"
#include "Lirvane/Autoupdate/NVVersionNumber.h"
#include "logging/NVLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        nuv::NVLog::sharedLog().setGeneralLogLevel(0);
        return true;
    }();
    (void)quiet;
    // The first byte picks the release track, the rest is the manifest.
    if (size == 0) return 0;
    static const char* const tracks[] = {"", "beta", "default", "4.32"};
    const std::string track = tracks[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    nuv::Error error;
    const auto manifest = nuv::parseManifestJson(text, &error);
    if (!manifest) return 0;
    const auto info = nuv::NUVUpgradeInfo::initWithDictionary(*manifest, track, "4.32");
    if (!info) return 0;
    (void)nuv::NVVersionNumber("4.32").compare(info->versionNumber());
    (void)info->versionNumber().mostSignificantVersionNumber();
    if (const auto name = nuv::downloadFileName(info->downloadURL())) {
        if (!nuv::isSafePathComponent(*name)) __builtin_trap();
    }
    if (!info->versionString().empty() && !nuv::isSafePathComponent(info->versionString())) __builtin_trap();
    return 0;
}
