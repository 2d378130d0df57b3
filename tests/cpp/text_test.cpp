#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "rc6util2/rc6util2.h"
#include "test_support.h"

using tessavo::ByteString;
using tessavo::kErrDecryptIllegal;
using tessavo::kErrInputOrSeedNull;
using tessavo::kErrSeedIllegal;
using tessavo::rc6Decrypt;
using tessavo::rc6Encrypt;
using testsupport::bytes;
using testsupport::errorOf;
using testsupport::resultOf;
using testsupport::hex;
using testsupport::text;

namespace {

// Both shared seeds are exactly 32 bytes long, hyphens counted, as the length check demands.
const std::string kSeedA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kSeedB = "C0FFEE00-1234-5678-9ABC-DEF01234";

std::string encrypt(const std::string& plain, const std::string& seed) {
  return text(resultOf(rc6Encrypt, bytes(plain), bytes(seed)));
}

std::string decrypt(const std::string& cipherText, const std::string& seed) {
  return text(resultOf(rc6Decrypt, bytes(cipherText), bytes(seed)));
}

// Byte i is first + i * step, cut to its low eight bits: from 0xF0 with step 7 the bytes run 240,
// 247, 254, then 261 wraps to 5.
std::string seedOfBytes(std::uint8_t first, int step) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += static_cast<char>(first + i * step);
  return s;
}

}  // namespace

TEST(TextCipher, KnownCipherTexts) {
  TESSAVO_REQUIRE_VECTORS(vectors);
  const auto& cases = vectors["text"].array();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // These references outlive the temporary Json views, since string() returns a reference into
    // the parsed document, which is kept in a static.
    const std::string& plain = c["plain"].string();
    const std::string& seed = c["seed"].string();
    const std::string& cipherText = c["cipherText"].string();
    SCOPED_TRACE("plain \"" + plain + "\", seed " + seed);
    EXPECT_EQ(encrypt(plain, seed), cipherText);
    // Compared as hex so that a mismatch in unprintable bytes can be read in the failure message.
    EXPECT_EQ(hex(bytes(decrypt(cipherText, seed))), hex(bytes(plain)));
  }
}

TEST(TextCipher, InputAndSeedChecks) {
  const std::string s31(31, 's'), s32(32, 's'), s33(33, 's');
  // 32 script characters, one of them two bytes long in UTF-8.
  const std::string wideSeed = "\xc3\xa9" + std::string(31, 's');
  ASSERT_EQ(wideSeed.size(), 33u);
  struct Case {
    std::string input;
    std::string seed;
    const char* message;
  };
  // The rows fix the order of the checks: an empty input or seed is reported before a wrong seed
  // length. "AAAA" is valid base64 but holds just 3 bytes, less than a block, so in decrypt the
  // seed error also has to come before any complaint about the cipher text.
  const std::vector<Case> both = {
      {"", "", kErrInputOrSeedNull},
      {"", s31, kErrInputOrSeedNull},  // the input is checked first
      {"", s32, kErrInputOrSeedNull},
      {"AAAA", "", kErrInputOrSeedNull},
      {"AAAA", "x", kErrSeedIllegal},
      {"AAAA", s31, kErrSeedIllegal},
      {"AAAA", s33, kErrSeedIllegal},
      {"AAAA", wideSeed, kErrSeedIllegal},
      {"AAAA", std::string(64, 's'), kErrSeedIllegal},
  };
  for (const auto& c : both) {
    SCOPED_TRACE("input \"" + c.input + "\", seed length " + std::to_string(c.seed.size()));
    EXPECT_EQ(errorOf([&] { encrypt(c.input, c.seed); }), c.message);
    EXPECT_EQ(errorOf([&] { decrypt(c.input, c.seed); }), c.message);
  }
}

TEST(TextCipher, Any32ByteSeedIsAccepted) {
  // The length that counts is in bytes: the last seed is 16 two-byte characters, which makes 32.
  const std::vector<std::string> seeds = {
      std::string(32, '\0'),
      std::string(32, '\xff'),
      seedOfBytes(0, 1),
      seedOfBytes(0x80, 3),
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
  };
  for (const auto& seed : seeds) {
    ASSERT_EQ(seed.size(), 32u);
    std::string cipherText;
    EXPECT_EQ(errorOf([&] { cipherText = encrypt("payload", seed); }), "<no exception>");
    EXPECT_EQ(decrypt(cipherText, seed), "payload");
  }
}

TEST(TextCipher, CipherTextsThatDecodeBadly) {
  // The 43 plain bytes pad to 48, which is 64 base64 characters. "hello" pads to 16 bytes, which
  // is 22 digits and "==".
  const std::string good = encrypt("The quick brown fox jumps over the lazy dog", kSeedA);
  ASSERT_EQ(good.size(), 64u);
  const std::string shortGood = encrypt("hello", kSeedA);
  ASSERT_EQ(shortGood.size(), 24u);
  ASSERT_EQ(shortGood.substr(22), "==");
  struct Case {
    const char* name;
    std::string cipherText;
    const char* outcome;  // nullptr: decrypts to "hello"
  };
  // Foreign characters before or among the digits are refused, while missing padding or text after
  // it is tolerated. The mid-way cuts leave no whole number of blocks in front: 24 digits hold 18
  // bytes, 12 hold 9 and 8 hold 6. The 22 digits of the unpadded case already carry all 16 bytes.
  const std::vector<Case> cases = {
      {"lone =", "=", kErrDecryptIllegal},
      {"one character", "A", kErrDecryptIllegal},
      {"leading line break", "\n" + shortGood, kErrDecryptIllegal},
      {"leading -", "-" + shortGood, kErrDecryptIllegal},
      {"leading non-ASCII byte", "\xc3\xa9" + shortGood, kErrDecryptIllegal},
      {"line break mid-way", good.substr(0, 24) + "\n" + good.substr(24), kErrDecryptIllegal},
      {"space mid-way", shortGood.substr(0, 12) + " " + shortGood.substr(12), kErrDecryptIllegal},
      {"= mid-way", shortGood.substr(0, 8) + "=" + shortGood.substr(8), kErrDecryptIllegal},
      {"unpadded", shortGood.substr(0, 22), nullptr},
      {"one = of two", shortGood.substr(0, 23), nullptr},
      {"trailing line break", shortGood + "\r\n", nullptr},
      {"trailing junk after the padding", shortGood + "garbage", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const std::string err = errorOf([&] { got = decrypt(c.cipherText, kSeedA); });
    if (c.outcome == nullptr) {
      EXPECT_EQ(err, "<no exception>");
      EXPECT_EQ(got, "hello");
    } else {
      EXPECT_EQ(err, c.outcome);
    }
  }
}

// Cipher texts whose blocks decrypt to a padding value above 16 with every
// one of its bytes in place: the first blocks of the cipher text of a plain
// text that ends so, without its padding block. The text functions refuse
// them as the buffer function does.
TEST(TextCipher, PaddingValuesAbove16AreRefused) {
  struct Case {
    const char* name;
    std::string blocks;  // what the cipher text decrypts to
  };
  const std::vector<Case> cases = {
      {"two blocks, seventeen 17s", std::string(15, 'A') + std::string(17, '\x11')},
      {"three blocks, all 48", std::string(48, '0')},
      {"sixteen blocks, 255 bytes of 255", "A" + std::string(255, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.blocks.size() % 16, 0u);
    ByteString cipher = tessavo::base64Decode(resultOf(rc6Encrypt, bytes(c.blocks), bytes(kSeedA)));
    ASSERT_EQ(cipher.size(), c.blocks.size() + 16);
    cipher.resize(c.blocks.size());
    const std::string cipherText = text(resultOf(tessavo::base64Encode, cipher.data(), cipher.size()));
    EXPECT_EQ(errorOf([&] { decrypt(cipherText, kSeedA); }), kErrDecryptIllegal);
  }
}

TEST(TextCipher, RoundTripAndCipherTextLength) {
  const std::vector<std::string> seeds = {kSeedA, kSeedB, std::string(32, '\0'), seedOfBytes(0xF0, 7)};
  for (const auto& seed : seeds) {
    std::string plain;
    for (std::size_t n = 1; n <= 100; ++n) {
      // The text grows by one byte a pass, so every length from 1 to 100 is met, on both sides of
      // each block boundary.
      plain += static_cast<char>((n * 53) & 0xFF);  // zero bytes and high bytes included
      const std::string c = encrypt(plain, seed);
      // Padding always adds at least one byte: 15 bytes fill 16, but 16 need 32. Base64 then
      // rounds up to groups of three, so 32 bytes give 34 / 3 * 4 = 44 characters.
      const std::size_t cipherBytes = 16 * (n / 16 + 1);
      ASSERT_EQ(c.size(), (cipherBytes + 2) / 3 * 4) << "length " << n;
      // Encrypting again must give the same text, so nothing may vary from call to call.
      ASSERT_EQ(c, encrypt(plain, seed)) << "length " << n;
      ASSERT_EQ(hex(bytes(decrypt(c, seed))), hex(bytes(plain))) << "length " << n;
    }
  }
}

TEST(TextCipher, WrongSeedNeverGivesThePlainText) {
  const std::vector<std::string> plains = {"a", "hello", "0123456789abcdef", std::string(40, 'q')};
  // All of these pass the length check, so a refusal comes from the decrypted data. The last one
  // differs from the right seed in its final byte alone.
  const std::vector<std::string> wrongSeeds = {kSeedB, std::string(32, '\0'), seedOfBytes(1, 1),
                                               kSeedA.substr(0, 31) + "G"};
  int refused = 0;
  for (const auto& plain : plains) {
    const std::string c = encrypt(plain, kSeedA);
    for (const auto& seed : wrongSeeds) {
      std::string got;
      const std::string err = errorOf([&] { got = decrypt(c, seed); });
      // A wrong seed can by chance leave bytes that look like valid padding, so a normal return is
      // allowed as long as the result differs from the plain text.
      if (err == "<no exception>") {
        EXPECT_NE(got, plain) << "plain \"" << plain << "\"";
      } else {
        EXPECT_EQ(err, kErrDecryptIllegal);
        ++refused;
      }
    }
  }
  // The padding check does catch some of them.
  EXPECT_GT(refused, 0);
}
