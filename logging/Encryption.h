#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

    // A digest taken piece by piece, as bytes stream past (a copy, a transfer).
    class Sha1 {
    public:
        Sha1();
        ~Sha1();
        Sha1(Sha1&&) noexcept;
        Sha1& operator=(Sha1&&) noexcept;
        void update(std::string_view bytes);
        // The digest of everything given so far; the object starts again afterwards.
        std::string finish();

    private:
        struct Context;
        std::unique_ptr<Context> context_;
    };
};

}  // namespace nuv
