#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nuv {

// SHA-1 digests as 40 lower-case hexadecimal characters.
class Encryption {
public:
    // The digest of the bytes; absent data (an empty span) counts as empty.
    static std::string calculateSHA1ofData(std::span<const std::uint8_t> data);
    static std::string calculateSHA1ofData(std::string_view data);

    // The digest of a file's contents, read as a stream whatever its size. A
    // file that cannot be read (missing, a folder, not a regular file, no
    // permission, a read error) gives the digest of empty data. A file that
    // another program truncates while it is read gives the digest of what was
    // read.
    static std::string calculateSHA1ofFile(const std::filesystem::path& path);
};

}  // namespace nuv
