/*
 * Checks the SHA-1 helpers of Encryption against fixed digests and against the sha1sum tool.
 * Digests of in-memory data, of files and of an incremental Sha1 object fed in pieces must all
 * agree. Other tests cover how digestOfFile() reports empty, missing and unreadable paths together
 * with their errno values, files beyond 4 GiB, and a file shrunk while it is hashed. Each test
 * works in its own TemporaryDirectory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "logging/Encryption.h"
#include "platform/testing/PermissionsObeyed.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;

// The digest of zero bytes. The tests expect it for empty data, and also from calculateSHA1ofFile
// for a missing path.
constexpr const char* EmptyDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// sha1sum, an implementation independent of ours, on the same file.
std::string sha1sumOf(const fs::path& path) {
    const std::string command = "sha1sum '" + path.string() + "'";  // a path the test made
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    char out[41] = {};
    // Reads only the first 40 characters, the hex digest before sha1sum's separator and file name.
    // If popen fails, the empty result cannot equal a 40-digit digest, so the comparison fails.
    const std::size_t n = std::fread(out, 1, 40, pipe);
    pclose(pipe);
    return std::string(out, n);
}

TEST(Encryption, PublishedTestVectors) {
    const struct {
        std::string data;
        const char* digest;
    } vectors[] = {
        {"", EmptyDigest},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // A digest whose first byte is below 16: the leading zero is written.
        {"nn", "07962e32beac4da179b30c06f1c1e71bd220f782"},
    };
    testing::TemporaryDirectory tmp;
    for (const auto& v : vectors) {
        EXPECT_EQ(Encryption::calculateSHA1ofData(v.data), v.digest);
        writeFile(tmp.path() / "f", v.data);
        EXPECT_EQ(Encryption::calculateSHA1ofFile(tmp.path() / "f"), v.digest);
        // Piece by piece, in uneven pieces, then again on the same object.
        Encryption::Sha1 pieces;
        // The second round feeds the same object again and expects the same digest, which checks
        // that finish() leaves the object ready for a fresh digest.
        for (int round = 0; round < 2; ++round) {
            // Piece lengths grow with the offset as 7 + at/3, giving offsets 0, 7, 16, 28, 44 and
            // pieces of 7, 9, 12, 16 characters. substr clips the last piece at the end of the
            // data.
            for (std::size_t at = 0; at < v.data.size(); at += 7 + at / 3)
                pieces.update(std::string_view(v.data).substr(at, 7 + at / 3));
            EXPECT_EQ(pieces.finish(), v.digest);
        }
    }
    // An empty byte span must give the same digest as an empty string.
    EXPECT_EQ(Encryption::calculateSHA1ofData(std::span<const std::uint8_t>()), EmptyDigest);
}

TEST(Encryption, DigestTextIsFortyLowerCaseHexDigits) {
    // Lengths 0 to 63 include those from 56 upward, where SHA-1 padding spills into a second
    // 64-byte block.
    for (int i = 0; i < 64; ++i) {
        const std::string digest = Encryption::calculateSHA1ofData(std::string(i, 'z'));
        ASSERT_EQ(digest.size(), 40u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    }
}

TEST(Encryption, AMissingFileIsToldApartFromAnUnreadableOne) {
    testing::TemporaryDirectory tmp;
    writeFile(tmp.path() / "empty", "");
    writeFile(tmp.path() / "locked", "secret");
    fs::permissions(tmp.path() / "locked", fs::perms::none);
    fs::create_directory(tmp.path() / "folder");
    ASSERT_EQ(mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    using Outcome = Encryption::FileDigest::Outcome;
    // Missing covers both a name that does not exist (ENOENT) and one beneath a regular file
    // (ENOTDIR). Only the Unreadable cases make calculateSHA1ofFile return an empty string rather
    // than the empty digest.
    const struct {
        const char* name;
        Outcome outcome;
        int error;
        const char* digest;  // what calculateSHA1ofFile answers
    } cases[] = {
        {"empty", Outcome::Read, 0, EmptyDigest},
        {"missing", Outcome::Missing, ENOENT, EmptyDigest},
        {"empty/below", Outcome::Missing, ENOTDIR, EmptyDigest},
        // Content that cannot be read never passes for empty content.
        {"locked", Outcome::Unreadable, EACCES, ""},
        {"folder", Outcome::Unreadable, EISDIR, ""},
        {"fifo", Outcome::Unreadable, EINVAL, ""},
    };
    testing::PermissionsObeyed obeyed;  // the superuser would read "locked" anyway
    for (const auto& c : cases) {
        const Encryption::FileDigest digest = Encryption::digestOfFile(tmp.path() / c.name);
        EXPECT_EQ(digest.outcome, c.outcome) << c.name;
        EXPECT_EQ(digest.error, c.error) << c.name;
        // sha1 is filled only for Read, even where calculateSHA1ofFile answers with the empty
        // digest.
        EXPECT_EQ(digest.sha1, c.outcome == Outcome::Read ? EmptyDigest : "") << c.name;
        EXPECT_EQ(Encryption::calculateSHA1ofFile(tmp.path() / c.name), c.digest) << c.name;
    }
    // errorText() gives the stored errno, here EACCES, as the system's message text.
    EXPECT_EQ(Encryption::digestOfFile(tmp.path() / "locked").errorText(), "Permission denied");
}

TEST(Encryption, FilesLargerThanFourGibibytesAreDigestedWhole) {
    testing::TemporaryDirectory tmp;
    const fs::path big = tmp.path() / "big";
    {
        std::ofstream out(big, std::ios::binary);
        out << "head";
    }
    // Sparse: 4 GiB of zeros after the head, then a tail.
    fs::resize_file(big, (std::uintmax_t{4} << 30) + 4);
    {
        std::ofstream out(big, std::ios::binary | std::ios::app);
        out << "tail";
    }
    EXPECT_EQ(Encryption::calculateSHA1ofFile(big), sha1sumOf(big));
}

TEST(Encryption, AFileTruncatedWhileItIsReadDoesNotCrash) {
    testing::TemporaryDirectory tmp;
    const fs::path file = tmp.path() / "shrinking";
    writeFile(file, "x");
    // Each round grows the file to 512 MiB and starts a thread that cuts it to 1000 bytes as soon
    // as the digest begins. How much is read before the cut varies, so the test requires only a
    // 40-digit result, not a particular digest.
    for (int round = 0; round < 5; ++round) {
        fs::resize_file(file, std::uintmax_t{512} << 20);
        std::atomic<bool> started{false};
        std::thread truncator([&] {
            while (!started) std::this_thread::yield();
            ::truncate(file.c_str(), 1000);
        });
        started = true;
        const std::string digest = Encryption::calculateSHA1ofFile(file);
        truncator.join();
        EXPECT_EQ(digest.size(), 40u);
    }
}

}  // namespace
}  // namespace nuv
