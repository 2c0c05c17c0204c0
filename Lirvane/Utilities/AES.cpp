/*
 * Runs one-shot AES through OpenSSL's EVP interface. cipher sizes the output buffer, and run
 * checks the arguments, performs init, update and final, and returns a CCStatus. cipher then
 * raises CipherException through raise for the six error statuses and returns nullopt for any
 * other failure, such as KeySizeError. The AES members forward to cipher with PKCS#7 padding and
 * no initialisation vector unless these are given; ECB is reachable only through the options
 * argument.
 */
#include "Lirvane/Utilities/AES.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace nuv {
namespace {

// The AES block length, used for the vector length, the input alignment check and the output
// capacity.
constexpr std::size_t BlockSize = 16;

// Deleter for unique_ptr, so the context is freed on every early return in run.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// A key of any length other than 16, 24 or 32 yields null, which run reports as KeySizeError.
const EVP_CIPHER* algorithm(std::size_t keyLength, bool ecb) {
    switch (keyLength) {
    case 16: return ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    case 24: return ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
    case 32: return ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// The default case covers Unimplemented, the one error status cipher passes in that has no case of
// its own. The name strings are kept exactly as written.
[[noreturn]] void raise(std::int32_t status) {
    switch (status) {
    case CCStatus::ParamError:
        throw CipherException("IllegalParameterValueException", "Illegal parameter value.", status);
    case CCStatus::BufferTooSmall:
        throw CipherException("InsufficentBufferException",
                              "Insufficent buffer provided for specified operation.", status);
    case CCStatus::MemoryFailure:
        throw CipherException("MemoryAllocationFailure.", "Memory allocation failure.", status);
    case CCStatus::AlignmentError:
        throw CipherException("InputAlignmentException", "Input size was not aligned properly. ", status);
    case CCStatus::DecodeError:
        throw CipherException("DecryptionException.", "Input data did not decode or decrypt properly.",
                              status);
    default:
        throw CipherException("FunctionNotImplementedException",
                              "Function not implemented for the current algorithm.", status);
    }
}

// The one-shot operation: the status, and in `out` the bytes produced.
std::int32_t run(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                 std::optional<std::span<const std::uint8_t>> iv, CCOperation operation,
                 CCOptions options, std::uint8_t* out, std::size_t capacity, std::size_t& produced) {
    // Reset first so that every early return reports zero bytes produced.
    produced = 0;
    if (operation != kCCEncrypt && operation != kCCDecrypt) return CCStatus::ParamError;
    // The two flags are independent bits; options 3 means ECB with padding.
    const bool ecb = (options & kCCOptionECBMode) != 0;
    const bool padding = (options & kCCOptionPKCS7Padding) != 0;
    const EVP_CIPHER* cipherType = algorithm(key.size(), ecb);
    if (!cipherType) return CCStatus::KeySizeError;
    std::array<std::uint8_t, BlockSize> vector{};
    // In ECB the vector is ignored entirely, even a short one. Without one, the value-initialised
    // array is passed to CBC.
    if (!ecb && iv) {
        if (iv->size() < BlockSize) return CCStatus::ParamError;
        std::copy_n(iv->begin(), BlockSize, vector.begin());
    }
    // Only a padded encryption accepts input of any length. For example, decrypting 20 bytes
    // returns AlignmentError.
    if ((!padding || operation == kCCDecrypt) && input.size() % BlockSize != 0)
        return CCStatus::AlignmentError;
    // Whole blocks plus one block: 20 bytes need 16+16 = 32, and 32 bytes need 48, since padding
    // an exact multiple adds a full block.
    if (capacity < input.size() / BlockSize * BlockSize + BlockSize) return CCStatus::BufferTooSmall;

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) return CCStatus::MemoryFailure;
    // ECB is initialised with no vector; the last argument is 1 to encrypt and 0 to decrypt.
    if (EVP_CipherInit_ex(context.get(), cipherType, nullptr, key.data(), ecb ? nullptr : vector.data(),
                          operation == kCCEncrypt ? 1 : 0) != 1)
        return CCStatus::ParamError;
    // Padding is set after init and before update.
    EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0);
    int length = 0;
    if (EVP_CipherUpdate(context.get(), out, &length, input.data(), static_cast<int>(input.size())) != 1)
        return CCStatus::ParamError;
    produced = static_cast<std::size_t>(length);
    // On a padded decryption, final checks and strips the padding, so bad padding or a wrong key
    // shows up here as DecodeError.
    if (EVP_CipherFinal_ex(context.get(), out + produced, &length) != 1) {
        // Zeroing this makes cipher cut the output to empty on failure.
        produced = 0;
        return operation == kCCDecrypt ? CCStatus::DecodeError : CCStatus::ParamError;
    }
    produced += static_cast<std::size_t>(length);
    return CCStatus::Success;
}

// A view of the text's bytes, not a copy; it is valid only while the text lives.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> cipher(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> input,
                                                std::optional<std::span<const std::uint8_t>> iv,
                                                CCOperation operation, CCOptions options,
                                                std::vector<std::uint8_t>* output) {
    // The same formula run checks, so run never reports BufferTooSmall for a buffer sized here.
    const std::size_t capacity = input.size() / BlockSize * BlockSize + BlockSize;
    std::vector<std::uint8_t> buffer;
    // A caller's vector is filled in place; otherwise a local buffer is used.
    std::vector<std::uint8_t>& out = output ? *output : buffer;
    // A longer given vector is not shortened first, and run receives its full size as capacity.
    if (out.size() < capacity) out.resize(capacity, 0);

    std::size_t produced = 0;
    const std::int32_t status = run(key, input, iv, operation, options, out.data(), out.size(), produced);
    // On failure produced is 0, so a given vector is emptied before the exception or nullopt.
    if (produced < out.size()) out.resize(produced);
    switch (status) {
    // Returns the bytes; a vector the caller passed in also keeps them.
    case CCStatus::Success: return out;
    case CCStatus::ParamError:
    case CCStatus::BufferTooSmall:
    case CCStatus::MemoryFailure:
    case CCStatus::AlignmentError:
    case CCStatus::DecodeError:
    // raise never returns. KeySizeError and any unlisted status fall to the default case.
    case CCStatus::Unimplemented: raise(status);
    default: return std::nullopt;
    }
}

using Bytes = AES::Bytes;

// No vector is given, so this runs CBC from the value-initialised vector.
std::optional<Bytes> AES::encrypt(Span data, Span key) {
    return cipher(key, data, std::nullopt, kCCEncrypt, kCCOptionPKCS7Padding);
}
std::optional<Bytes> AES::decrypt(Span data, Span key) {
    return cipher(key, data, std::nullopt, kCCDecrypt, kCCOptionPKCS7Padding);
}
std::optional<Bytes> AES::encryptWithString(Span data, std::string_view key) {
    return encrypt(data, bytesOf(key));
}
std::optional<Bytes> AES::decryptWithString(Span data, std::string_view key) {
    return decrypt(data, bytesOf(key));
}
std::optional<Bytes> AES::encrypt(Span data, Span key, Span initial) {
    return cipher(key, data, initial, kCCEncrypt, kCCOptionPKCS7Padding);
}
std::optional<Bytes> AES::decrypt(Span data, Span key, Span initial) {
    return cipher(key, data, initial, kCCDecrypt, kCCOptionPKCS7Padding);
}
// `padding` replaces the whole options value, so it can also select ECB or turn padding off.
std::optional<Bytes> AES::encrypt(Span data, Span key, CCOptions padding) {
    return cipher(key, data, std::nullopt, kCCEncrypt, padding);
}
std::optional<Bytes> AES::decrypt(Span data, Span key, CCOptions padding) {
    return cipher(key, data, std::nullopt, kCCDecrypt, padding);
}
std::optional<Bytes> AES::encrypt(Span data, Span key, Span initial, CCOptions padding) {
    return cipher(key, data, initial, kCCEncrypt, padding);
}
std::optional<Bytes> AES::decrypt(Span data, Span key, Span initial, CCOptions padding) {
    return cipher(key, data, initial, kCCDecrypt, padding);
}

}  // namespace nuv
