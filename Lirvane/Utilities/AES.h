#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// One-shot AES over data. The key's length selects AES-128, -192 or -256 (16,
// 24 or 32 bytes); nothing is stored.
using CCOperation = std::uint32_t;
inline constexpr CCOperation kCCEncrypt = 0;
inline constexpr CCOperation kCCDecrypt = 1;

using CCOptions = std::uint32_t;
inline constexpr CCOptions kCCOptionPKCS7Padding = 1;
inline constexpr CCOptions kCCOptionECBMode = 2;  // without it: CBC

// The cryptor's statuses.
namespace CCStatus {
inline constexpr std::int32_t Success = 0;
inline constexpr std::int32_t ParamError = -4300;
inline constexpr std::int32_t BufferTooSmall = -4301;
inline constexpr std::int32_t MemoryFailure = -4302;
inline constexpr std::int32_t AlignmentError = -4303;
inline constexpr std::int32_t DecodeError = -4304;
inline constexpr std::int32_t Unimplemented = -4305;
inline constexpr std::int32_t KeySizeError = -4310;
}  // namespace CCStatus

// What cipher() raises for the six error statuses of the cryptor, with the
// name and reason callers know ("DecryptionException." for a decode error).
class CipherException : public std::runtime_error {
public:
    CipherException(std::string name, std::string reason, std::int32_t status)
        : std::runtime_error(reason), name_(std::move(name)), reason_(std::move(reason)),
          status_(status) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    std::int32_t status() const { return status_; }

private:
    std::string name_;
    std::string reason_;
    std::int32_t status_;
};

// Runs AES over `input`. Without an initialisation vector CBC starts from an
// all-zero one; a given vector must have at least 16 bytes (the first 16 are
// used). The output has room for the input rounded down to whole blocks plus
// one block: a given `output` shorter than that is lengthened, and it is cut
// to what was produced. Returns the output, raises CipherException for the
// six error statuses, and gives nothing for any other failure (a key of
// another length, for one).
std::optional<std::vector<std::uint8_t>> cipher(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> input,
                                                std::optional<std::span<const std::uint8_t>> iv,
                                                CCOperation operation, CCOptions options,
                                                std::vector<std::uint8_t>* output = nullptr);

// AES of data, with PKCS#7 padding unless options are given.
class AES {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Span = std::span<const std::uint8_t>;

    static std::optional<Bytes> encrypt(Span data, Span key);
    static std::optional<Bytes> decrypt(Span data, Span key);
    // The key is the text's UTF-8 bytes.
    static std::optional<Bytes> encryptWithString(Span data, std::string_view key);
    static std::optional<Bytes> decryptWithString(Span data, std::string_view key);
    // encrypt:withInitial:
    static std::optional<Bytes> encrypt(Span data, Span key, Span initial);
    static std::optional<Bytes> decrypt(Span data, Span key, Span initial);
    // encrypt:withPadding:
    static std::optional<Bytes> encrypt(Span data, Span key, CCOptions padding);
    static std::optional<Bytes> decrypt(Span data, Span key, CCOptions padding);
    // encrypt:withInitial:andPadding:
    static std::optional<Bytes> encrypt(Span data, Span key, Span initial, CCOptions padding);
    static std::optional<Bytes> decrypt(Span data, Span key, Span initial, CCOptions padding);
};

}  // namespace nuv
