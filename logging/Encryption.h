#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <optional>

#include "platform/FileIO.h"

namespace nuv {

// SHA-1 digests as 40 lower-case hexadecimal characters.
class Encryption {
public:
    // The digest of the bytes; absent data (an empty span) counts as empty.
    static std::string calculateSHA1ofData(std::span<const std::uint8_t> data);
    static std::string calculateSHA1ofData(std::string_view data);

    // The digest of a file's contents, or why there is none.
    struct FileDigest {
        enum class Outcome {
            Read,        // `sha1` holds the digest of every byte read
            Missing,     // nothing is there (ENOENT, ENOTDIR)
            Unreadable,  // something is there whose content is unknown: no
                         // permission, a read error, a folder (EISDIR) or
                         // another item that is not a regular file (EINVAL)
        };
        Outcome outcome = Outcome::Missing;
        std::string sha1;  // empty unless Read
        int error = 0;     // the errno value when not Read
        // When Read: the file as the descriptor read saw it before reading,
        // and whether it looked the same after reading (a writer that wrote
        // meanwhile changed its size or time, a rename-save its inode: the
        // digest may then be of no whole version).
        std::optional<FileIdentity> identity;
        bool changedWhileRead = false;
        bool read() const { return outcome == Outcome::Read; }
        // The error as readable text ("Permission denied"); empty when Read.
        std::string errorText() const;
        // What calculateSHA1ofFile answers for it.
        std::string text() const;
    };
    // Reads a regular file as a stream whatever its size. A file that another
    // program truncates while it is read gives the digest of what was read.
    static FileDigest digestOfFile(const std::filesystem::path& path);

    // digestOfFile's digest; a missing file gives the digest of empty data,
    // as empty content would. A file that is there but cannot be read gives
    // the empty text, which equals no digest: its content is unknown, and it
    // must never pass for empty content or for any recorded digest.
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
