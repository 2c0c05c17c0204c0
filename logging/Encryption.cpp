/*
 * Computes SHA-1 digests with OpenSSL's EVP interface and renders them as lower-case hex through
 * hexOf. In-memory bytes are digested in one call. A file is opened once, checked through its
 * descriptor to be a regular file, read in chunks, and compared before and after reading, so a
 * caller can tell when a digest may span two versions. Sha1 keeps an EVP context behind its
 * Context struct and restarts it after each finish, so one object serves many digests in turn.
 * EmptySha1 is the text a missing file gives and the fallback when a digest fails.
 */
#include "logging/Encryption.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/FileIO.h"

namespace nuv {
namespace {

// One megabyte per read, held on the heap for the length of one digestOfFile call.
constexpr std::size_t ReadChunk = 1 << 20;
constexpr std::string_view EmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Each byte gives two digits, high nibble first: 0x3c becomes "3c". The reserve of 40 fits a
// 20-byte SHA-1 digest.
std::string hexOf(const unsigned char* digest, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(40);
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0f]);
    }
    return text;
}

// Lets unique_ptr free the EVP context on every return path, failures included.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string Encryption::calculateSHA1ofData(std::span<const std::uint8_t> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    static const std::uint8_t nothing = 0;
    // An empty span may carry a null data pointer; a real address with length 0 keeps null out of
    // the library while still digesting no bytes.
    const void* bytes = data.empty() ? &nothing : data.data();
    if (EVP_Digest(bytes, data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string(EmptySha1);  // unreachable short of a broken crypto library
    return hexOf(digest, length);
}

std::string Encryption::calculateSHA1ofData(std::string_view data) {
    // The same bytes viewed as unsigned, so text and byte spans with equal content get equal
    // digests.
    return calculateSHA1ofData(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string Encryption::FileDigest::errorText() const {
    // An error of 0 means none. Any other errno becomes the standard message text, for example
    // EACCES gives "Permission denied".
    return error == 0 ? std::string() : std::generic_category().message(error);
}

Encryption::FileDigest Encryption::digestOfFile(const std::filesystem::path& path) {
    FileDigest result;
    // ENOENT and ENOTDIR mean nothing is there, so Missing. Every other errno is Unreadable. The
    // lambda returns a copy of the filled result.
    const auto fail = [&](int error) {
        result.outcome = error == ENOENT || error == ENOTDIR ? FileDigest::Outcome::Missing
                                                             : FileDigest::Outcome::Unreadable;
        result.error = error;
        return result;
    };
    // O_NONBLOCK keeps the open from waiting on a fifo with no writer. O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return fail(errno);
    struct stat st{};
    // fstat on the descriptor checks the file actually opened, not whatever the name points to
    // later.
    if (::fstat(file.get(), &st) != 0) return fail(errno);
    // Only regular files: a fifo or a device could block or never end.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // A context that cannot be made or started is reported as ENOMEM, which reads as Unreadable.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return fail(ENOMEM);

    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[ReadChunk]);
    for (;;) {
        // Reads until end of file. Short reads are fine, EINTR retries, and any other error
        // abandons the digest. A file truncated meanwhile simply ends sooner.
        const ssize_t n = ::read(file.get(), buffer.get(), ReadChunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail(ENOMEM);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return fail(errno);
    result.outcome = FileDigest::Outcome::Read;
    result.sha1 = hexOf(digest, length);
    // The identity is taken from the stat made before reading.
    result.identity = FileIdentity::of(st);
    // The name may lead elsewhere by now: a rename-save replaced the file.
    struct stat named {};
    // Changed if size, time or inode differ between the two fstat calls, if the name no longer
    // stats, or if the name now leads to another device or inode.
    result.changedWhileRead = !(FileIdentity::of(after) == *result.identity) || ::stat(path.c_str(), &named) != 0 ||
                              named.st_dev != st.st_dev || named.st_ino != st.st_ino;
    return result;
}

std::string Encryption::FileDigest::text() const {
    // Read gives the digest, Missing gives the empty-data digest, and Unreadable gives the empty
    // string, so unknown content never matches a real digest.
    switch (outcome) {
        case Outcome::Read: return sha1;
        case Outcome::Missing: return std::string(EmptySha1);
        case Outcome::Unreadable: break;
    }
    return std::string();
}

std::string Encryption::calculateSHA1ofFile(const std::filesystem::path& path) { return digestOfFile(path).text(); }

// ready is false when the context could not be made or started. update then ignores input, and
// finish returns EmptySha1.
struct Encryption::Sha1::Context {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest{EVP_MD_CTX_new()};
    bool ready = false;
    void start() { ready = digest && EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) == 1; }
};

Encryption::Sha1::Sha1() : context_(std::make_unique<Context>()) { context_->start(); }
Encryption::Sha1::~Sha1() = default;
Encryption::Sha1::Sha1(Sha1&&) noexcept = default;
Encryption::Sha1& Encryption::Sha1::operator=(Sha1&&) noexcept = default;

void Encryption::Sha1::update(std::string_view bytes) {
    // Empty input changes nothing, so it is skipped.
    if (context_->ready && !bytes.empty()) EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size());
}

std::string Encryption::Sha1::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool done = context_->ready && EVP_DigestFinal_ex(context_->digest.get(), digest, &length) == 1;
    // Restarting after finalizing lets the same object begin the next digest at once.
    context_->start();
    // Unreachable short of a broken crypto library.
    return done ? hexOf(digest, length) : std::string(EmptySha1);
}

}  // namespace nuv
