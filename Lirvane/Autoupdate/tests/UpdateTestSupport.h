/*
 * Builds uncompressed zip archives byte by byte for the update tests, with helpers that write and
 * read whole files and list a fake installer bundle's entries. zipArchive writes each entry's
 * local header and data in order while it gathers that entry's central record in a second buffer.
 * It then appends that buffer and the end record, and crc32 gives the checksum each header needs.
 * installerEntries feeds zipArchive, and infoPlist supplies the bundle's property list.
 */
#pragma once

// Archives and bundles for the update tests: a small writer of stored zip
// archives (so that tests can make entries no zip tool would, such as "../x"
// or links), and a stand-in installer bundle.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nuv::updatetest {

// One archive member. zipArchive picks its Unix mode from these fields: link wins over a trailing
// slash, and a trailing slash wins over executable.
struct ZipEntry {
    std::string name;  // a folder ends in "/"
    std::string data;  // a link's target when `link`
    bool link = false;
    bool executable = false;
};

inline std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (const unsigned char byte : data) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the reflected
        // polynomial is XORed in only then. The empty text gives 0.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string zipArchive(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    auto u16 = [](std::string& s, std::uint32_t v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>((v >> 8) & 0xff);
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xffff);
        u16(s, v >> 16);
    };
    for (const auto& e : entries) {
        // Taken before the local header is written, so the central record can point a reader back
        // at this header.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(e.data);
        const auto size = static_cast<std::uint32_t>(e.data.size());
        u32(out, 0x04034b50);
        // Version 10, no flags, method 0 (stored) and fixed time and date fields, so equal entries
        // always give equal bytes. Because nothing is compressed, both sizes below are the data's
        // size.
        u16(out, 10), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
        u32(out, crc), u32(out, size), u32(out, size);
        u16(out, static_cast<std::uint32_t>(e.name.size())), u16(out, 0);
        out += e.name + e.data;
        const bool folder = !e.name.empty() && e.name.back() == '/';
        // These are POSIX st_mode values: symbolic link, folder, executable file, ordinary file. A
        // link's target travels as its data.
        const std::uint32_t mode = e.link ? 0120777 : folder ? 040755 : e.executable ? 0100755 : 0100644;
        u32(central, 0x02014b50);
        // Version made by 0x031e has high byte 3, which tells readers that the upper 16 bits of
        // the external attributes below hold Unix mode bits.
        u16(central, 0x031e), u16(central, 10), u16(central, 0), u16(central, 0), u16(central, 0),
            u16(central, 0x21);
        u32(central, crc), u32(central, size), u32(central, size);
        u16(central, static_cast<std::uint32_t>(e.name.size())), u16(central, 0), u16(central, 0);
        u16(central, 0), u16(central, 0), u32(central, mode << 16), u32(central, offset);
        central += e.name;
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    // Counts are 16-bit and sizes and offsets 32-bit, with no zip64 record, so this holds only
    // under 65536 entries and 4 GiB.
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0);
    u16(out, static_cast<std::uint32_t>(entries.size())), u16(out, static_cast<std::uint32_t>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size())), u32(out, centralOffset), u16(out, 0);
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::string infoPlist(const std::string& identifier, const std::string& executable,
                             const std::string& shortVersion) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>"
           "<key>CFBundleShortVersionString</key><string>" + shortVersion + "</string></dict></plist>\n";
}

// The entries of a stand-in installer bundle "<name>" whose executable is `script`.
inline std::vector<ZipEntry> installerEntries(const std::string& name, const std::string& shortVersion,
                                              const std::string& script = "#!/bin/sh\nexit 0\n") {
    return {{name + "/", ""},
            {name + "/Contents/", ""},
            {name + "/Contents/Info.plist", infoPlist("com.nuv.Nuv-Edit-Installer", "Nuv Tools Installer", shortVersion)},
            {name + "/Contents/MacOS/", ""},
            {name + "/Contents/MacOS/Nuv Tools Installer", script, false, true}};
}

}  // namespace nuv::updatetest
