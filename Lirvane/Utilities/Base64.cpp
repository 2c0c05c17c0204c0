/*
 * Converts between bytes and standard Base64 text with OpenSSL's block encoder and decoder.
 * Decoding checks the length, the alphabet and the trailing "=" itself before calling the decoder,
 * then trims the zero bytes the decoder yields for padding. Encoding sizes its buffer for the NUL
 * the encoder writes, then cuts the text to the count it returns.
 */
#include "Lirvane/Utilities/Base64.h"

#include <openssl/evp.h>

namespace nuv {
namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Base64::dataWithBase64EncodedString(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Returning here keeps the padding loop from reading the last character of an empty text.
    if (text.empty()) return std::vector<std::uint8_t>{};
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!inAlphabet(text[i])) return std::nullopt;

    // Every 4 characters give 3 bytes: "QQ==" decodes to 3 bytes, and removing 2 for padding
    // leaves 1.
    std::vector<std::uint8_t> data(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return std::nullopt;
    // The block decoder counts the padding as zero bytes.
    data.resize(static_cast<std::size_t>(decoded) - padding);
    return data;
}

std::string Base64::base64EncodedString(std::span<const std::uint8_t> data) {
    // The extra byte takes the terminating NUL: 2 bytes need (2+2)/3*4 = 4 characters plus 1.
    std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                        static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

}  // namespace nuv
