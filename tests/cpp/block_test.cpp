/*
 * Checks the block transform against a plain RC6 written out here, first with key tables handed in
 * directly and then with keys drawn from a generator. The local reference is itself held to known
 * vectors, so it can stand as the expected result for random tables and other round counts. In the
 * generator tests the round count comes from one drawn word and the key table from the words after
 * it, so generators that start from one seed must consume words in step. Decryption works in place
 * on the encrypted block and must restore the plain one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rc6util2/rc6util2.h"
#include "test_support.h"

using tessavo::ByteString;
using tessavo::rc6DecryptBlock;
using tessavo::rc6DecryptBlockWithKeys;
using tessavo::rc6EncryptBlock;
using tessavo::rc6EncryptBlockWithKeys;
using tessavo::roundsFromWord;
using tessavo::WordGenerator;
using testsupport::fromHex;

namespace {

using Block = std::array<std::uint32_t, 4>;

// The count is reduced modulo 32 first, so callers may pass a whole word such as A + B or u and
// only its low five bits matter. Zero is returned early because a right shift by 32 is undefined
// for a 32-bit value.
std::uint32_t rotl(std::uint32_t v, std::uint32_t n) {
  n &= 31;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

std::uint32_t load32(const std::uint8_t* p) {
  // Each byte is widened before it is shifted; otherwise it would promote to signed int, and a top
  // byte of 0x80 or more would reach the sign bit. The bytes 02 13 24 35 give 0x35241302.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

Block blockFromHex(const char* h) {
  const ByteString b = fromHex(h);
  return {load32(&b[0]), load32(&b[4]), load32(&b[8]), load32(&b[12])};
}

// Standard RC6-32/r/b key expansion, which the module itself never runs: it
// turns a user key into the 2r + 4 word table that the keyed transform takes.
std::vector<std::uint32_t> standardKeySchedule(const ByteString& key, int rounds) {
  const std::size_t t = static_cast<std::size_t>(2 * rounds + 4);
  // Rounds the key up to whole words, 16 bytes giving 4; an empty key still gets one zero word, so
  // the modulo by c below never divides by zero.
  const std::size_t c = std::max<std::size_t>(1, (key.size() + 3) / 4);
  std::vector<std::uint32_t> L(c, 0);
  // Walking from the last byte down leaves the lowest-indexed byte of each word in its low bits,
  // so key bytes 01 23 45 67 become 0x67452301.
  for (std::size_t i = key.size(); i-- > 0;) L[i / 4] = (L[i / 4] << 8) + key[i];
  std::vector<std::uint32_t> S(t);
  S[0] = 0xB7E15163u;
  for (std::size_t i = 1; i < t; ++i) S[i] = S[i - 1] + 0x9E3779B9u;
  std::uint32_t A = 0, B = 0;
  std::size_t i = 0, j = 0;
  // Three passes over the longer table: 20 rounds and a 16-byte key give t = 44 and c = 4, so 132
  // steps go over S three times and over L 33 times.
  for (std::size_t s = 0; s < 3 * std::max(c, t); ++s) {
    A = S[i] = rotl(S[i] + A + B, 3);
    // This uses the A just updated on the line before together with the old B, both in the sum and
    // in the rotation count, so the two assignments cannot be swapped.
    B = L[j] = rotl(L[j] + A + B, A + B);
    i = (i + 1) % t;
    j = (j + 1) % c;
  }
  return S;
}

// RC6-32 encryption as the paper states it, for any round count.
Block referenceEncrypt(Block in, const std::vector<std::uint32_t>& S, int r) {
  std::uint32_t A = in[0], B = in[1], C = in[2], D = in[3];
  B += S[0];
  D += S[1];
  for (int i = 1; i <= r; ++i) {
    // Both t and u must be taken before A and C change, since each serves as data for one half and
    // as rotation count for the other. The product wraps modulo 2^32.
    const std::uint32_t t = rotl(B * (2 * B + 1), 5);
    const std::uint32_t u = rotl(D * (2 * D + 1), 5);
    // S[0] and S[1] are spent before the loop, so round i takes words 2i and 2i + 1; with r = 20
    // the last round ends at S[41], leaving S[42] and S[43] for the final additions.
    A = rotl(A ^ t, u) + S[2 * i];
    C = rotl(C ^ u, t) + S[2 * i + 1];
    const std::uint32_t oldA = A;
    A = B;
    B = C;
    C = D;
    D = oldA;
  }
  A += S[2 * r + 2];
  C += S[2 * r + 3];
  return {A, B, C, D};
}

// The text must be at most 32 characters, as the copy has no bound of its own; a shorter one
// leaves zero bytes at the end.
std::array<std::uint8_t, 32> seedOf(const std::string& s) {
  std::array<std::uint8_t, 32> out{};
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

}  // namespace

// Expected counts are 12 plus the remainder by 10 of the word read as signed, with the remainder
// keeping the word's sign. That spans 12 - 9 = 3 to 12 + 9 = 21.
TEST(BlockTransform, RoundsFromFirstWord) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {
      {0, 12},           {10, 12},          {9, 21},           {1, 13},
      {0xFFFFFFF7u, 3},  // -9
      {0xFFFFFFFFu, 11},  // -1
      {0xFFFFFFF6u, 12},  // -10: zero remainder of the negative side
      {0x80000000u, 4},   // INT32_MIN = -2147483648, remainder -8
      {0x7FFFFFFFu, 19},  // 2147483647, remainder 7
      {0x80000001u, 5},   // remainder -7 (an unsigned reading would give 12 + 9)
  };
  for (const auto& c : cases) EXPECT_EQ(roundsFromWord(c.first), c.second) << "word " << c.first;
}

TEST(BlockTransform, PaperVectorsWithTheStandardKeySchedule) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const std::vector<Case> cases = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "8fc3a53656b1f778c129df4e9848a41e"},
      {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1",
       "524e192f4715c6231f51f6367ea43f18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key);
    const std::vector<std::uint32_t> S = standardKeySchedule(fromHex(c.key), 20);
    ASSERT_EQ(S.size(), 44u);
    const Block plain = blockFromHex(c.plain);
    const Block cipher = blockFromHex(c.cipher);
    ASSERT_EQ(referenceEncrypt(plain, S, 20), cipher) << "the test's own reference is off";

    Block b = plain;
    rc6EncryptBlockWithKeys(b.data(), S.data(), 20);
    EXPECT_EQ(b, cipher);
    rc6DecryptBlockWithKeys(b.data(), S.data(), 20);
    EXPECT_EQ(b, plain);
  }
}

TEST(BlockTransform, EveryRoundCountMatchesTheReferenceAndInverts) {
  testsupport::Rng rng(99);
  for (int r = tessavo::kMinRounds; r <= tessavo::kMaxRounds; ++r) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::uint32_t> S(static_cast<std::size_t>(2 * r + 4));
      for (auto& w : S) w = rng();
      Block plain{rng(), rng(), rng(), rng()};
      if (trial == 0) plain = {0, 0, 0, 0};
      // Keys left past the table must not be read: poison the slack.
      std::vector<std::uint32_t> padded = S;
      // The reference gets the exact table S while the transform gets this longer copy, so a key
      // index past 2r + 4 would mix in poison and show up as a mismatch.
      padded.resize(tessavo::kMaxKeyWords + 4, 0xDEADBEEFu);
      Block b = plain;
      rc6EncryptBlockWithKeys(b.data(), padded.data(), r);
      ASSERT_EQ(b, referenceEncrypt(plain, S, r)) << "rounds " << r << ", trial " << trial;
      rc6DecryptBlockWithKeys(b.data(), padded.data(), r);
      ASSERT_EQ(b, plain) << "rounds " << r << ", trial " << trial;
    }
  }
}

// Each block takes one word for its round count and 2r + 4 key words, in
// stream order, and nothing more; a twin generator draws the same words by
// hand and must end up at the same place.
TEST(BlockTransform, BlocksDrawTheirKeysFromTheStream) {
  const auto seed = seedOf("block-draw-order-seed-0123456789");
  WordGenerator enc(seed.data());
  WordGenerator dec(seed.data());
  WordGenerator twin(seed.data());
  testsupport::Rng rng(5);
  std::set<int> roundsSeen;
  for (int block = 0; block < 600; ++block) {
    // The round count has to be drawn first because it decides how many key words follow: r = 12
    // takes 1 + 28 words, r = 21 takes 1 + 46.
    const int r = roundsFromWord(twin.nextWord());
    std::vector<std::uint32_t> S(static_cast<std::size_t>(2 * r + 4));
    twin.draw(S.data(), S.size());
    roundsSeen.insert(r);

    const Block plain{rng(), rng(), rng(), rng()};
    Block b = plain;
    rc6EncryptBlock(b.data(), enc);
    ASSERT_EQ(b, referenceEncrypt(plain, S, r)) << "block " << block << ", rounds " << r;
    rc6DecryptBlock(b.data(), dec);
    ASSERT_EQ(b, plain) << "block " << block << ", rounds " << r;
  }
  // All three generators stand at the same word.
  const std::uint32_t next = twin.nextWord();
  // One word too many or too few in the last block would not spoil any block compared above, so
  // the positions are compared once more here.
  EXPECT_EQ(enc.nextWord(), next);
  EXPECT_EQ(dec.nextWord(), next);
  // The blocks above went through every round count.
  EXPECT_EQ(roundsSeen.size(), 19u);
  // With 19 distinct counts, a smallest of 3 and a largest of 21 leave no gap between them.
  EXPECT_EQ(*roundsSeen.begin(), 3);
  EXPECT_EQ(*roundsSeen.rbegin(), 21);
}

TEST(BlockTransform, KnownFirstBlockKeys) {
  TESSAVO_REQUIRE_VECTORS(vectors);
  const auto& cases = vectors["firstBlockKeys"].array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string& seedText = c["seed"].string();
    SCOPED_TRACE("seed " + seedText);
    ASSERT_EQ(seedText.size(), 32u);
    const auto seed = seedOf(seedText);

    WordGenerator gen(seed.data());
    const int r = roundsFromWord(gen.nextWord());
    EXPECT_EQ(r, c["rounds"].integer());
    const std::size_t keyWords = static_cast<std::size_t>(2 * r + 4);
    EXPECT_EQ(keyWords, static_cast<std::size_t>(c["keyWords"].integer()));
    std::vector<std::uint32_t> S(keyWords);
    gen.draw(S.data(), S.size());
    EXPECT_EQ(S.front(), c["firstKeyWord"].u32());
    // The last word matches only if the draw has the right length and order, which the first word
    // alone would not show.
    EXPECT_EQ(S.back(), c["lastKeyWord"].u32());

    // The first block of a buffer is encrypted with exactly these keys.
    WordGenerator blockGen(seed.data());
    // A fresh generator is needed since gen has already moved past the first block's words.
    Block b{1, 2, 3, 4};
    rc6EncryptBlock(b.data(), blockGen);
    EXPECT_EQ(b, referenceEncrypt({1, 2, 3, 4}, S, r));
  }
}
