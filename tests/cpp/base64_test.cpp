#include "base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

using tessavo::base64Decode;
using tessavo::base64Encode;
using tessavo::ByteString;
using testsupport::bytes;
using testsupport::hex;
using testsupport::Rng;
using testsupport::text;

namespace {

std::string encode(const ByteString& b) {
  return text(testsupport::resultOf(base64Encode, b.data(), b.size()));
}

std::string decode(const std::string& t) { return text(base64Decode(bytes(t))); }

// The decoding rules read literally, one character at a time: take alphabet
// values up to the first "=" or other byte outside the alphabet, turn each
// whole group of four into three bytes and an unfinished group of k values
// into k - 1 bytes. Slow and plain, so that the decoder under test, which
// works on whole groups and blocks of groups, has something to differ from.
ByteString referenceDecode(const std::uint8_t* t, std::size_t length) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < length; ++i) {
    if (t[i] == '=') break;
    const std::size_t at = alphabet.find(static_cast<char>(t[i]));
    if (at == std::string::npos) break;
    values.push_back(static_cast<std::uint32_t>(at));
  }
  ByteString out;
  for (std::size_t g = 0; g < values.size(); g += 4) {
    const std::size_t k = std::min<std::size_t>(4, values.size() - g);
    std::uint32_t v[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < k; ++i) v[i] = values[g + i];
    const std::uint8_t b[3] = {static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)),
                               static_cast<std::uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2)),
                               static_cast<std::uint8_t>(((v[2] & 3) << 6) | v[3])};
    for (std::size_t i = 0; i + 1 < k; ++i) out.push_back(b[i]);
  }
  return out;
}

// The module's decoder (with vector instructions where this processor has
// them), its portable decoder and the reference on the first `length` bytes
// at t, with the text's own bytes in the message.
void expectSameAsReference(const std::uint8_t* t, std::size_t length, const std::string& what) {
  const ByteString want = referenceDecode(t, length);
  const ByteString got = base64Decode(t, length);
  const ByteString portable = tessavo::base64DecodePortable(t, length);
  if (got != want || portable != want) {
    ADD_FAILURE() << what << ": text " << hex(ByteString(t, t + length)) << "\n  decoded   " << hex(got)
                  << (tessavo::base64DecodeUsesVectors() ? " (vectors)" : "") << "\n  portable  "
                  << hex(portable) << "\n  reference " << hex(want);
  }
}

// Bytes that end the decoding: the pad, the characters on either side of
// each alphabet range, white space, controls and bytes of non-ASCII text.
const std::vector<std::uint8_t>& stopBytes() {
  static const std::vector<std::uint8_t> stops = {'=', '@', '[', '`', '{', '*', ',', '-', '.', ':', '_', ' ',
                                                  '\n', '\r', '\t', 0x00, 0x7f, 0x80, 0xab, 0xc3, 0xff};
  return stops;
}

// Alphabet text of n characters, from a deterministic stream.
ByteString alphabetText(std::size_t n, Rng& rng) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ByteString t(n);
  for (auto& c : t) c = static_cast<std::uint8_t>(alphabet[rng() & 63]);
  return t;
}

struct Pair {
  std::string plain;
  std::string encoded;
};

}  // namespace

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::vector<Pair> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      // The two characters past the letters and digits.
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytes(c.plain)), c.encoded) << "plain " << c.plain;
    EXPECT_EQ(decode(c.encoded), c.plain) << "text " << c.encoded;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  ByteString all;
  for (int v = 0; v < 256; ++v) {
    const ByteString one{static_cast<std::uint8_t>(v)};
    EXPECT_EQ(base64Decode(bytes(encode(one))), one) << "byte " << v;
    all.push_back(static_cast<std::uint8_t>(v));
  }
  // The whole range at each of the three positions within a group.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const ByteString b(all.begin() + static_cast<long>(shift), all.end());
    EXPECT_EQ(hex(base64Decode(bytes(encode(b)))), hex(b)) << "shift " << shift;
  }
}

TEST(Base64, EncodedLengthAndPadding) {
  ByteString b;
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string t = encode(b);
    ASSERT_EQ(t.size(), (n + 2) / 3 * 4) << "n " << n;
    ASSERT_EQ(t.size(), tessavo::base64EncodedLength(n));
    const std::size_t pads = n % 3 == 0 ? 0 : 3 - n % 3;
    EXPECT_EQ(t.find('='), pads == 0 ? std::string::npos : t.size() - pads) << "n " << n;
    EXPECT_EQ(t.find_first_of("\r\n "), std::string::npos);
    b.push_back(static_cast<std::uint8_t>(n * 7));
  }
}

// A length whose text no byte string can hold is refused before a byte is
// read. The text lengths of the first three wrap round in a size_t (two of
// them to 0), so an encoder that took them as they are would write the whole
// input into a buffer far too short for it.
TEST(Base64, LengthsWhoseTextCannotBeHeldAreRefused) {
  const std::uint8_t one[1] = {'x'};
  const std::size_t most = SIZE_MAX;
  for (std::size_t n : {most, most / 4 * 3 + 1, most - 2, ByteString().max_size() / 4 * 3 + 1}) {
    ByteString text = testsupport::bytes("kept");
    const char* refused = base64Encode(one, n, text);
    EXPECT_EQ(std::string(refused != nullptr ? refused : "<no refusal>"), tessavo::kErrBase64TooLong)
        << "length " << n;
    EXPECT_EQ(testsupport::text(text), "kept") << "length " << n;
  }
}

TEST(Base64, LenientDecoding) {
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      // Padding is optional.
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      // A lone last character of a group gives nothing.
      {"A", ""},
      {"Zm9vY", "foo"},
      {"Zm9vY=", "foo"},
      // "=" anywhere ends the decoding.
      {"=", ""},
      {"Zg==Zm9v", "f"},
      {"Zm9v=Zm9v", "foo"},
      {"Zm9vYm=Fy", "foob"},
      // Anything outside the standard alphabet ends it too.
      {"Zm9v\nYmFy", "foo"},
      {"Zm9v\r\nYmFy", "foo"},
      {"Zm9v YmFy", "foo"},
      {"Zm9v-YmFy", "foo"},
      {"Zm9v_YmFy", "foo"},
      {"Zm9v.YmFy", "foo"},
      {std::string("Zm9v\0YmFy", 9), "foo"},
      {"Zm9v\x80YmFy", "foo"},
      {"Zm9v\xffYmFy", "foo"},
      {"Zm9vY\xc3\xa9mFy", "foo"},
      // A bad first character leaves nothing.
      {"\nZm9v", ""},
      {" Zm9v", ""},
      {"-Zm9v", ""},
      {"_Zm9v", ""},
      {"=Zm9v", ""},
      {"\xc3\xa9Zm9v", ""},
      // Leftover low bits that a canonical encoder leaves zero are dropped.
      {"Zh==", "f"},
      {"Zh", "f"},
      {"Zm9=", "fo"},
      {"Zm/", "fo"},
      {"//", "\xff"},
      {"///", "\xff\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(bytes(decode(c.encoded))), hex(bytes(c.decoded))) << "text \"" << c.encoded << "\"";
  }
}

TEST(Base64, PointerAndByteStringDecodersAgree) {
  const std::string t = "Zm9vYmFy";
  // Only the given length is read: the trailing group is outside it.
  EXPECT_EQ(text(base64Decode(reinterpret_cast<const std::uint8_t*>(t.data()), 4)), "foo");
  EXPECT_EQ(text(base64Decode(bytes(t))), "foobar");
}

// Hand-picked texts where a decoder that works on whole groups and blocks of
// four groups could go wrong, each against the reference and the bytes it
// must give.
TEST(Base64, EdgeCasesMatchTheReference) {
  struct Case {
    std::string encoded;
    std::string decodedHex;
  };
  const std::string block = "QUJDREVGR0hJSktMTU5P";  // 20 characters, "ABCDEFGHIJKLMNO"
  const std::string blockHex = "4142434445464748494a4b4c4d4e4f";
  const std::vector<Case> cases = {
      {"", ""},
      {"====", ""},
      {"A===", ""},
      {"AA==", "00"},
      {"AAA=", "0000"},
      {"AAAA", "000000"},
      {"////", "ffffff"},
      {"++++", "fbefbe"},
      // A stop in each position of a block of four groups, and just past it.
      {"QUJDREVGR0hJSktM=", "4142434445464748494a4b4c"},
      {"QUJDREVGR0hJSkt=TU5P", "4142434445464748494a4b"},
      {"QUJDREVGR0hJSk=MTU5P", "4142434445464748494a"},
      {"QUJDREVGR0hJS=tMTU5P", "414243444546474849"},
      {"=UJDREVGR0hJSktMTU5P", ""},
      {"Q=JDREVGR0hJSktMTU5P", ""},
      {"QU=DREVGR0hJSktMTU5P", "41"},
      {"QUJ=REVGR0hJSktMTU5P", "4142"},
      {"QUJD=EVGR0hJSktMTU5P", "414243"},
      // A whole block, then the groups and the tail after it.
      {block, blockHex},
      {block + "=", blockHex},
      {block + "Q", blockHex},
      {block + "QQ", blockHex + "41"},
      {block + "QUI", blockHex + "4142"},
      {block + "QUJD", blockHex + "414243"},
      {block + "QUJDQ", blockHex + "414243"},
      {block + block, blockHex + blockHex},
      // Alphabet characters after the stop are never read back in.
      {block + "\nQUJD", blockHex},
      {"QUJD\x80QUJD", "414243"},
      {std::string("QU\0DQUJD", 8), "41"},
      // Non-canonical leftover bits, at the end and before a stop.
      {"QUJDQR==", "41424341"},
      {"QUJDQUJ", "4142434142"},
      {"QUJDQUK=QUJD", "4142434142"},
      {"QUJDQUJ/", "41424341427f"},
  };
  for (const auto& c : cases) {
    const ByteString t = bytes(c.encoded);
    EXPECT_EQ(hex(base64Decode(t)), c.decodedHex) << "text \"" << c.encoded << "\"";
    expectSameAsReference(t.data(), t.size(), "edge case");
  }
}

// Every length from 0 to 200, clean and with a stop byte at every position
// (and, after it, alphabet text that must stay unread); the decoder reads only
// the given prefix of a longer buffer of alphabet characters.
TEST(Base64, SweepOfLengthsAndStopsMatchesTheReference) {
  Rng rng(20261222);
  const std::vector<std::uint8_t>& stops = stopBytes();
  std::size_t k = 0;
  for (std::size_t n = 0; n <= 200; ++n) {
    ByteString t = alphabetText(n + 8, rng);
    expectSameAsReference(t.data(), n, "clean prefix of " + std::to_string(n));
    for (std::size_t at = 0; at < n; ++at) {
      const std::uint8_t kept = t[at];
      t[at] = stops[k++ % stops.size()];
      expectSameAsReference(t.data(), n, "stop at " + std::to_string(at) + " of " + std::to_string(n));
      t[at] = kept;
    }
  }
}

// Every byte value at each position of a text long enough for two blocks of
// four groups, a single group after them and a tail.
TEST(Base64, EveryByteValueAtEveryPositionMatchesTheReference) {
  Rng rng(7);
  ByteString t = alphabetText(39, rng);
  for (std::size_t at = 0; at < t.size(); ++at) {
    const std::uint8_t kept = t[at];
    for (int v = 0; v < 256; ++v) {
      t[at] = static_cast<std::uint8_t>(v);
      expectSameAsReference(t.data(), t.size(), "byte " + std::to_string(v) + " at " + std::to_string(at));
    }
    t[at] = kept;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The vector decoder is chosen wherever the processor can run it: a fault in
// the choice would pass every test above on the portable decoder alone.
TEST(Base64, DecodesWithVectorsWhereTheProcessorHasSsse3) {
  __builtin_cpu_init();
  EXPECT_EQ(tessavo::base64DecodeUsesVectors(), __builtin_cpu_supports("ssse3") != 0);
}
#endif

namespace {

// Encoding read literally: 24 bits a group, 6 bits a character, "=" for each
// byte missing from the last group.
std::string referenceEncode(const ByteString& b) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    const std::size_t k = std::min<std::size_t>(3, b.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (j < k ? b[i + j] : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= k ? alphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

}  // namespace

// The module's encoder (with vector instructions where this processor has
// them) and its portable one against the reference: every length through
// several vector steps and their tails, bytes at the edges of each value
// range, and texts written at an offset into a larger buffer.
TEST(Base64, EncodersMatchTheReference) {
  Rng rng(11);
  for (std::size_t n = 0; n <= 260; ++n) {
    for (int kind = 0; kind < 4; ++kind) {
      ByteString b(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = rng();
        b[i] = kind == 0 ? static_cast<std::uint8_t>(r) : kind == 1 ? 0xff : kind == 2 ? 0 : static_cast<std::uint8_t>(r & 0xfc);
      }
      const std::string want = referenceEncode(b);
      ASSERT_EQ(encode(b), want) << "n " << n << " kind " << kind;
      std::string portable(want.size() + 2, '#');
      tessavo::base64EncodeIntoPortable(b.data(), n, reinterpret_cast<std::uint8_t*>(&portable[1]));
      ASSERT_EQ(portable, "#" + want + "#") << "n " << n << " kind " << kind;
      std::string into(want.size() + 2, '#');
      tessavo::base64EncodeInto(b.data(), n, reinterpret_cast<std::uint8_t*>(&into[1]));
      ASSERT_EQ(into, "#" + want + "#") << "n " << n << " kind " << kind;
    }
  }
  // Every 6-bit value at every position of a group, in one long text.
  ByteString all;
  for (std::uint32_t v = 0; v < 64 * 64 * 4; v += 3) {
    all.push_back(static_cast<std::uint8_t>(v * 4));
    all.push_back(static_cast<std::uint8_t>(v >> 2));
    all.push_back(static_cast<std::uint8_t>(v * 37 + 1));
  }
  EXPECT_EQ(encode(all), referenceEncode(all));
}
