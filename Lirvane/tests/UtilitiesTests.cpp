/*
 * Table-driven tests for the NUVUtils masking, text and dictionary helpers, the Base64 encoder and
 * decoder, and the AES wrappers with the lower-level cipher call beneath them. Each table row is
 * run in a loop and streams its inputs into the failure message, so a failing row names itself.
 * The hex and bytes helpers build the byte vectors that the Base64 and AES tests feed in and
 * compare against. The cipher tests check the exception names and reason texts, key-size handling,
 * and how a caller's output buffer is resized.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Lirvane/Utilities/AES.h"
#include "Lirvane/Utilities/Base64.h"
#include "Lirvane/Utilities/NUVUtils.h"

namespace nuv {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Reads the text two hex digits at a time; the loop needs i + 1 < size, so an odd trailing digit
// is dropped ("abc" gives the single byte 0xab), and std::stoi throws on a pair with no hex digit.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Copies each char as one byte with no terminator, so UTF-8 text becomes its raw encoding and
// empty text an empty vector.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- masking ----------------------------------------------------------------

TEST(ObfuscateWithVisibleLength, MasksEveryCodeUnitButTheLastOnes) {
    // Length is counted in UTF-16 code units and only text longer than the visible count is
    // masked: "0123456789" is 10 units, so with 4 visible it gives 6 stars then "6789". A
    // surrogate pair that the cut splits is masked whole, giving two stars.
    const struct {
        const char* text;
        std::size_t visible;
        const char* expected;
    } table[] = {
        {"0123456789", 4, "******6789"},
        {"abcd", 4, "abcd"},  // four characters or fewer: unchanged
        {"abc", 4, "abc"},
        {"", 4, ""},
        {"hello", 0, "*****"},
        {"", 0, ""},
        {"abcde", 4, "*bcde"},
        {"é1234", 4, "*1234"},         // é is one code unit
        {"€€€€€", 4, "*€€€€"},         // three UTF-8 bytes, one code unit
        {"ab𝄞cd", 4, "**𝄞cd"},        // the pair lies wholly inside the visible part
        {"a𝄞bcd", 4, "***bcd"},       // the cut falls inside the pair: all of it is masked
        {"𝄞abc", 4, "**abc"},
        {"𝄞abcd", 4, "**abcd"},
        {"𝄞", 1, "**"},
        {"𝄞", 2, "𝄞"},                // two code units: not longer than the visible length
        {"𝄞𝄞", 0, "****"},
        {"ab", 100, "ab"},
    };
    // The text and visible count are streamed so a failing row can be found in the output.
    for (const auto& row : table)
        EXPECT_EQ(NUVUtils::obfuscateWithVisibleLength(row.text, row.visible), row.expected)
            << row.text << " / " << row.visible;
}

TEST(ObfuscateWithVisibleLength, NeverWritesPartOfAMalformedOrSplitCharacter) {
    // A lone continuation byte counts as one unit and is masked like any other.
    EXPECT_EQ(NUVUtils::obfuscateWithVisibleLength("\x80" "abcd", 4), "*abcd");
    // The two bytes of the cut-off multi-byte sequence count as one unit each, so they and "ab"
    // give four stars before the two visible letters.
    EXPECT_EQ(NUVUtils::obfuscateWithVisibleLength("ab\xe2\x82" "cd", 2), "****cd");
}

TEST(NUVUtilsText, MatchesWholeTextsOfAsciiLettersAndDigits) {
    // Empty text passes both checks; only ASCII letters and digits count, so an accented letter,
    // digits of another script, a sign, a point, a space or a trailing newline fail.
    const struct {
        const char* text;
        bool alphaNumeric;
        bool unsignedInteger;
    } table[] = {
        {"", true, true},          {"abcXYZ019", true, false}, {"0123", true, true},
        {"-1", false, false},      {"1.5", false, false},      {"ab c", false, false},
        {"é", false, false},       {"١٢٣", false, false},      {"12\n", false, false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(NUVUtils::isAlphaNumeric(row.text), row.alphaNumeric) << row.text;
        EXPECT_EQ(NUVUtils::isUnsignedInteger(row.text), row.unsignedInteger) << row.text;
    }
}

// --- dictionaries -----------------------------------------------------------

TEST(NUVUtilsDictionary, ReadsOnlyValuesOfTheRightType) {
    // One value of each JSON type lets every reader be checked against the types it must refuse; a
    // null value and a missing key both give nullopt.
    const json dictionary = json::parse(R"({"name":"a","count":3,"nested":{"x":1},"list":[1],"none":null})");
    EXPECT_EQ(NUVUtils::readStringPropertyWithKey(dictionary, "name"), "a");
    for (const char* key : {"count", "nested", "list", "none", "missing"})
        EXPECT_EQ(NUVUtils::readStringPropertyWithKey(dictionary, key), std::nullopt) << key;

    EXPECT_EQ(NUVUtils::readDictionaryPropertyWithKey(dictionary, "nested"), json::parse(R"({"x":1})"));
    for (const char* key : {"name", "count", "list", "none", "missing"})
        EXPECT_EQ(NUVUtils::readDictionaryPropertyWithKey(dictionary, key), std::nullopt) << key;

    // A receiver that is not a dictionary has no keys.
    EXPECT_EQ(NUVUtils::readStringPropertyWithKey(json::array({"name"}), "name"), std::nullopt);
    // A receiver that is not an object gives nullopt instead of a lookup.
    EXPECT_EQ(NUVUtils::readDictionaryPropertyWithKey(json("text"), "x"), std::nullopt);
}

TEST(NUVUtilsDictionary, MasksOnlyListedTextValuesOfACopy) {
    // The listed keys include a number, a nested object and a key that is absent, so only string
    // values of listed top-level keys should change.
    const json original = json::parse(R"({
        "access_token":"abcdefgh12345678", "refresh_token":"xyz", "expires_in":3600,
        "client_id":"visible-client", "nested":{"access_token":"inner-secret"}})");
    const json before = original;
    const json masked = NUVUtils::obfuscateStringPropertiesWithKeys(
        original, {"access_token", "refresh_token", "expires_in", "nested", "code"}, 4);

    // The 16-character token with 4 visible gives 12 stars followed by its last four characters.
    EXPECT_EQ(masked["access_token"], "************5678");
    // Three characters are not more than the four visible, so the value is unchanged.
    EXPECT_EQ(masked["refresh_token"], "xyz");
    EXPECT_EQ(masked["expires_in"], 3600);          // a number stays
    EXPECT_EQ(masked["client_id"], "visible-client");  // not listed
    EXPECT_EQ(masked["nested"]["access_token"], "inner-secret");  // nested dictionaries stay
    EXPECT_FALSE(masked.contains("code"));           // a missing key is not added
    EXPECT_EQ(original, before);                     // the receiver is left as it was

    // A receiver that is not an object comes back as it was.
    EXPECT_EQ(NUVUtils::obfuscateStringPropertiesWithKeys(json::array({"a"}), {"a"}, 0),
              json::array({"a"}));
}

// --- Base64 -----------------------------------------------------------------

TEST(Base64, EncodesOnOneLineAndDecodesStrictly) {
    // Each pair is checked in both directions: encoding the plain bytes, then decoding the encoded
    // text.
    const struct {
        const char* plain;
        const char* encoded;
    } vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                   {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(Base64::base64EncodedString(bytes(v.plain)), v.encoded);
        EXPECT_EQ(Base64::dataWithBase64EncodedString(v.encoded), bytes(v.plain)) << v.encoded;
    }
    // Long data stays on one line.
    const std::string long64 = Base64::base64EncodedString(Bytes(300, 0xfb));
    EXPECT_EQ(long64.find('\n'), std::string::npos);
    // 300 bytes form 100 groups of three, each encoded as four characters: 400 characters with no
    // padding and no line breaks.
    EXPECT_EQ(long64.size(), 400u);
    EXPECT_EQ(Base64::dataWithBase64EncodedString(long64), Bytes(300, 0xfb));
    // Every byte value from 0 to 255 survives a round trip.
    const Bytes all = [] { Bytes b; for (int i = 0; i < 256; ++i) b.push_back(std::uint8_t(i)); return b; }();
    EXPECT_EQ(Base64::dataWithBase64EncodedString(Base64::base64EncodedString(all)), all);

    // Rejected inputs: lengths that are not a multiple of four, whitespace, misplaced or excess
    // padding, and characters outside the alphabet.
    for (const char* bad : {"Zm9vY", "Zm9", "Zm9vYg=", "Zm 9v", "Zm9\n", "Zm=v", "====", "Z===",
                            "Zm9v!A==", "<Zm9>"})
        EXPECT_EQ(Base64::dataWithBase64EncodedString(bad), std::nullopt) << bad;
}

// --- AES --------------------------------------------------------------------

TEST(AES, MatchesKnownAnswers) {
    // FIPS-197 appendix C.1: one block, ECB without padding.
    EXPECT_EQ(AES::encrypt(hex("00112233445566778899aabbccddeeff"), hex("000102030405060708090a0b0c0d0e0f"),
                           kCCOptionECBMode),
              hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    // FIPS-197 appendix C.3: AES-256.
    EXPECT_EQ(AES::decrypt(hex("8ea2b7ca516745bfeafc49904b496089"),
                           hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                           kCCOptionECBMode),
              hex("00112233445566778899aabbccddeeff"));
    // SP 800-38A F.2.1: CBC with a vector.
    EXPECT_EQ(AES::encrypt(hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
                           hex("2b7e151628aed2a6abf7158809cf4f3c"), hex("000102030405060708090a0b0c0d0e0f"), 0),
              hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
    // With padding a whole block of 16 gets added to block-sized input.
    auto padded = AES::encrypt(hex("6bc1bee22e409f96e93d7e117393172a"), hex("2b7e151628aed2a6abf7158809cf4f3c"),
                               hex("000102030405060708090a0b0c0d0e0f"));
    // The block-sized input gains a whole padding block, giving 32 bytes. The first cipher block
    // depends only on the vector and the first plain block, so it matches the first block of the
    // unpadded CBC result.
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->size(), 32u);
    EXPECT_EQ(Bytes(padded->begin(), padded->begin() + 16), hex("7649abac8119b246cee98e9b12e9197d"));
}

TEST(AES, RoundTripsEveryFormAndKeySize) {
    const Bytes iv = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    for (std::size_t keySize : {16u, 24u, 32u}) {
        const Bytes key(keySize, 0x5a);
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
            const Bytes plain(length, 0x61);
            auto a = AES::encrypt(plain, key);
            ASSERT_TRUE(a);
            // Padding always adds between 1 and 16 bytes: 0 gives 16, 15 gives 16, 16 gives 32, 17
            // gives 32 and 100 gives 112.
            EXPECT_EQ(a->size(), length / 16 * 16 + 16);
            EXPECT_EQ(AES::decrypt(*a, key), plain);
            auto b = AES::encrypt(plain, key, iv);
            // The call without a vector encrypts differently from the one given this nonzero
            // vector.
            EXPECT_NE(b, a);
            EXPECT_EQ(AES::decrypt(*b, key, iv), plain);
            auto c = AES::encrypt(plain, key, kCCOptionPKCS7Padding | kCCOptionECBMode);
            EXPECT_EQ(AES::decrypt(*c, key, kCCOptionPKCS7Padding | kCCOptionECBMode), plain);
            auto d = AES::encrypt(plain, key, iv, kCCOptionPKCS7Padding);
            // Passing only the padding flag with a vector gives the same bytes as the default
            // options.
            EXPECT_EQ(d, b);
            EXPECT_EQ(AES::decrypt(*d, key, iv, kCCOptionPKCS7Padding), plain);
        }
    }
    // A text key is its UTF-8 bytes; CBC without a vector starts from zeros.
    const std::string textKey = "0123456789abcdef";
    auto e = AES::encryptWithString(bytes("secret"), textKey);
    // A text key is used as its bytes, and with no vector the result equals CBC from a 16-byte
    // zero vector.
    EXPECT_EQ(e, AES::encrypt(bytes("secret"), bytes(textKey), Bytes(16, 0)));
    EXPECT_EQ(AES::decryptWithString(*e, textKey), bytes("secret"));
}

TEST(Cipher, RaisesTheCryptorsErrorsByName) {
    const Bytes key(16, 1);
    // A block of zeros decrypted as if padded ends in 0x00: not valid padding.
    const Bytes zeroBlockCipher = *cipher(key, Bytes(16, 0), std::nullopt, kCCEncrypt, 0);
    // Each row pairs a call with the exact name and reason it must raise, trailing space and
    // period included.
    const struct {
        std::function<void()> call;
        const char* name;
        const char* reason;
    } table[] = {
        {[&] { cipher(key, Bytes(15, 0), std::nullopt, kCCEncrypt, 0); }, "InputAlignmentException",
         "Input size was not aligned properly. "},
        {[&] { cipher(key, Bytes(17, 0), std::nullopt, kCCDecrypt, kCCOptionPKCS7Padding); },
         "InputAlignmentException", "Input size was not aligned properly. "},
        {[&] { cipher(key, zeroBlockCipher, std::nullopt, kCCDecrypt, kCCOptionPKCS7Padding); },
         "DecryptionException.", "Input data did not decode or decrypt properly."},
        {[&] { cipher(key, Bytes(16, 0), std::nullopt, 7, 0); }, "IllegalParameterValueException",
         "Illegal parameter value."},
        {[&] { cipher(key, Bytes(16, 0), Bytes(8, 0), kCCEncrypt, 0); }, "IllegalParameterValueException",
         "Illegal parameter value."},
    };
    // Only CipherException is caught, so a call that throws any other type escapes and fails the
    // test.
    for (const auto& row : table) {
        try {
            row.call();
            ADD_FAILURE() << "no exception for " << row.name;
        } catch (const CipherException& e) {
            EXPECT_EQ(e.name(), row.name);
            EXPECT_EQ(e.reason(), row.reason);
        }
    }
}

// Key sizes other than 16, 24 and 32 bytes, zero included, give nullopt rather than throwing.
TEST(Cipher, GivesNothingForAKeyOfAnotherSize) {
    for (std::size_t keySize : {0u, 8u, 15u, 17u, 33u})
        EXPECT_NO_THROW(EXPECT_EQ(cipher(Bytes(keySize, 1), Bytes(16, 0), std::nullopt, kCCEncrypt, 1),
                                  std::nullopt))
            << keySize;
}

TEST(Cipher, LengthensAShortOutputBufferAndCutsItToWhatWasProduced) {
    const Bytes key(32, 9);
    Bytes output(3, 0xee);
    // The 20 input bytes pad to 32, so the 3-byte buffer is lengthened to 32, and the returned
    // bytes equal what was written into it.
    auto result = cipher(key, Bytes(20, 0), std::nullopt, kCCEncrypt, kCCOptionPKCS7Padding, &output);
    ASSERT_TRUE(result);
    EXPECT_EQ(output.size(), 32u);
    EXPECT_EQ(*result, output);

    // A longer buffer is cut to the bytes produced.
    Bytes roomy(100, 0xee);
    // Decrypting the 32 bytes yields 20, so the 100-byte buffer is cut to those 20.
    auto plain = cipher(key, output, std::nullopt, kCCDecrypt, kCCOptionPKCS7Padding, &roomy);
    EXPECT_EQ(roomy, Bytes(20, 0));
    EXPECT_EQ(plain, Bytes(20, 0));
    // An IV of more than one block uses its first 16 bytes.
    Bytes longIv(40, 0);
    // Only the first 16 bytes of the 40-byte vector are used, so the result equals that of a
    // 16-byte zero vector.
    EXPECT_EQ(cipher(key, Bytes(16, 3), longIv, kCCEncrypt, 0),
              cipher(key, Bytes(16, 3), Bytes(16, 0), kCCEncrypt, 0));
}

}  // namespace
}  // namespace nuv
