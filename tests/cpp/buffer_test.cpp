#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "rc6util2/rc6util2.h"
#include "test_support.h"

using tessavo::ByteString;
using tessavo::kErrDecryptIllegal;
using tessavo::rc6DecryptBytes;
using tessavo::rc6EncryptBlock;
using tessavo::rc6EncryptBytes;
using tessavo::WordGenerator;
using testsupport::bytes;
using testsupport::errorOf;
using testsupport::resultOf;
using testsupport::hex;

namespace {

const std::array<std::uint8_t, 32> kSeed = [] {
  std::array<std::uint8_t, 32> s{};
  const std::string t = "buffer-cipher-test-seed-ABCDEFGH";
  std::copy(t.begin(), t.end(), s.begin());
  return s;
}();

// Encrypts whole raw blocks, with no padding added, by running the block
// transform on a generator of its own. Decrypting the result must give these
// blocks back before the padding is looked at.
ByteString encryptRawBlocks(const ByteString& raw) {
  WordGenerator gen(kSeed.data());
  ByteString out = raw;
  for (std::size_t j = 0; j + 16 <= out.size(); j += 16) {
    std::uint32_t w[4];
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* p = &out[j + 4 * static_cast<std::size_t>(i)];
      w[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
             std::uint32_t{p[3]} << 24;
    }
    rc6EncryptBlock(w, gen);
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < 4; ++k) {
        out[j + 4 * static_cast<std::size_t>(i) + static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(w[i] >> (8 * k));
      }
    }
  }
  return out;
}

ByteString filled(std::size_t n, std::uint8_t v) { return ByteString(n, v); }

ByteString operator+(ByteString a, const ByteString& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ByteString encrypt(const ByteString& plain) {
  WordGenerator gen(kSeed.data());
  return rc6EncryptBytes(plain, gen);
}

// The word a generator hands out after skipping the draws of `blocks` blocks.
std::uint32_t wordAfterBlocks(std::size_t blocks) {
  WordGenerator gen(kSeed.data());
  for (std::size_t j = 0; j < blocks; ++j) {
    std::uint32_t S[tessavo::kMaxKeyWords];
    const int r = tessavo::roundsFromWord(gen.nextWord());
    gen.draw(S, static_cast<std::size_t>(2 * r + 4));
  }
  return gen.nextWord();
}

}  // namespace

TEST(BufferCipher, CipherLengthIsThePaddedLength) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 16}, {1, 16},  {15, 16}, {16, 32},
                                                                  {17, 32}, {31, 32}, {32, 48}, {100, 112}};
  for (const auto& c : cases) {
    EXPECT_EQ(encrypt(filled(c.first, 'p')).size(), c.second) << "plain length " << c.first;
  }
}

TEST(BufferCipher, EncryptionIsPkcs7PaddingThenTheBlocks) {
  for (std::size_t n = 0; n <= 48; ++n) {
    ByteString plain;
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<std::uint8_t>(i * 29 + 3));
    const std::uint8_t v = static_cast<std::uint8_t>(16 - n % 16);
    EXPECT_EQ(hex(encrypt(plain)), hex(encryptRawBlocks(plain + filled(v, v)))) << "plain length " << n;
  }
}

TEST(BufferCipher, EqualPlainBlocksEncryptDifferently) {
  const ByteString c = encrypt(filled(48, 'x'));
  ASSERT_EQ(c.size(), 64u);
  const ByteString b0(c.begin(), c.begin() + 16), b1(c.begin() + 16, c.begin() + 32),
      b2(c.begin() + 32, c.begin() + 48);
  EXPECT_NE(b0, b1);
  EXPECT_NE(b1, b2);
  EXPECT_NE(b0, b2);
  // Same seed, same bytes.
  EXPECT_EQ(encrypt(filled(48, 'x')), c);
}

TEST(BufferCipher, RoundTrip) {
  for (std::size_t n = 0; n <= 80; ++n) {
    ByteString plain;
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<std::uint8_t>(255 - i * 7));
    WordGenerator gen(kSeed.data());
    EXPECT_EQ(hex(resultOf(rc6DecryptBytes, encrypt(plain), gen)), hex(plain)) << "plain length " << n;
  }
}

TEST(BufferCipher, LengthRefusalDrawsNothing) {
  for (std::size_t n : {0u, 1u, 15u, 17u, 31u, 33u, 47u}) {
    WordGenerator gen(kSeed.data());
    const ByteString cipher = filled(n, 0x5A);
    EXPECT_EQ(errorOf([&] { resultOf(rc6DecryptBytes, cipher, gen); }), kErrDecryptIllegal) << "length " << n;
    EXPECT_EQ(gen.nextWord(), wordAfterBlocks(0)) << "length " << n;
  }
}

TEST(BufferCipher, PaddingRules) {
  const ByteString head = filled(16, 'H');  // a whole first block
  struct Case {
    const char* name;
    ByteString decrypted;                 // the raw blocks the cipher bytes stand for
    std::optional<ByteString> expected;   // nothing: refused
  };
  const std::vector<Case> cases = {
      {"last byte 0 keeps all", filled(15, 'A') + ByteString{0}, filled(15, 'A') + ByteString{0}},
      {"two blocks, last byte 0", head + filled(15, 'A') + ByteString{0}, head + filled(15, 'A') + ByteString{0}},
      {"last byte 1", filled(15, 'A') + ByteString{1}, filled(15, 'A')},
      {"four 4s", filled(12, 'A') + filled(4, 4), filled(12, 'A')},
      {"sixteen 16s", filled(16, 16), ByteString{}},
      {"whole padding block after data", head + filled(16, 16), head},
      {"last byte 17", filled(15, 'A') + ByteString{17}, std::nullopt},
      {"last byte 255", filled(15, 'A') + ByteString{255}, std::nullopt},
      // Values above 16 whose bytes all match, in buffers longer than the
      // value: only the limit of 16 refuses them.
      {"two blocks, seventeen 17s", filled(15, 'A') + filled(17, 17), std::nullopt},
      {"two blocks, all 32", filled(32, 32), std::nullopt},
      {"sixteen blocks, 255 bytes of 255", ByteString{'A'} + filled(255, 255), std::nullopt},
      {"4 with wrong fourth from end", filled(12, 'A') + ByteString{'X', 4, 4, 4}, std::nullopt},
      {"4 with wrong second from end", filled(12, 'A') + ByteString{4, 4, 'X', 4}, std::nullopt},
      {"16 with wrong first byte", ByteString{15} + filled(15, 16), std::nullopt},
      {"two blocks, 16 with wrong first byte", head + ByteString{'Z'} + filled(15, 16), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteString cipher = encryptRawBlocks(c.decrypted);
    WordGenerator gen(kSeed.data());
    if (c.expected) {
      ByteString got;
      EXPECT_EQ(errorOf([&] { got = resultOf(rc6DecryptBytes, cipher, gen); }), "<no exception>");
      EXPECT_EQ(hex(got), hex(*c.expected));
    } else {
      EXPECT_EQ(errorOf([&] { resultOf(rc6DecryptBytes, cipher, gen); }), kErrDecryptIllegal);
    }
    // Either way every block was decrypted first.
    EXPECT_EQ(gen.nextWord(), wordAfterBlocks(c.decrypted.size() / 16));
  }
}

TEST(BufferCipher, WrongGeneratorIsCaughtOnlyByThePadding) {
  const ByteString cipher = encrypt(bytes("attack at dawn, bring snacks"));
  std::array<std::uint8_t, 32> other = kSeed;
  other[31] ^= 1;
  WordGenerator gen(other.data());
  ByteString got;
  const std::string err = errorOf([&] { got = resultOf(rc6DecryptBytes, cipher, gen); });
  if (err == "<no exception>") {
    EXPECT_NE(hex(got), hex(bytes("attack at dawn, bring snacks")));
  } else {
    EXPECT_EQ(err, kErrDecryptIllegal);
  }
}

namespace {

// The blocks of raw, transformed one by one through the single-block
// functions on a generator of its own: what every engine must give.
ByteString blockByBlock(const ByteString& raw, bool encrypt, WordGenerator& gen) {
  ByteString out = raw;
  for (std::size_t j = 0; j + 16 <= out.size(); j += 16) {
    std::uint32_t w[4];
    for (std::size_t i = 0; i < 4; ++i) w[i] = tessavo::loadLe32(&out[j + 4 * i]);
    if (encrypt) {
      rc6EncryptBlock(w, gen);
    } else {
      tessavo::rc6DecryptBlock(w, gen);
    }
    for (std::size_t i = 0; i < 4; ++i) tessavo::storeLe32(&out[j + 4 * i], w[i]);
  }
  return out;
}

ByteString pattern(std::size_t n, std::uint32_t salt) {
  ByteString b(n, 0);
  std::uint32_t x = 0x6b43a9b5u ^ salt;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

}  // namespace

// Every engine gives the bytes of the block-by-block transform and leaves the
// generator where it would have been: one group and less, group boundaries,
// a partly filled last group, and long buffers whose key batches wrap many
// times. On a processor without vector lanes kLanes runs the scalar rounds,
// and this still checks those.
TEST(BlockEngines, EveryEngineGivesTheBlockByBlockResult) {
  using tessavo::BlockEngine;
  if (!tessavo::blockLanesAvailable()) {
    std::cout << "[ NOTE     ] no vector lanes on this processor: kLanes runs the scalar rounds\n";
  }
  const std::vector<std::size_t> counts = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65, 97, 200, 1001};
  const std::vector<std::pair<const char*, BlockEngine>> engines = {
      {"scalar", BlockEngine::kScalar}, {"lanes", BlockEngine::kLanes}, {"auto", BlockEngine::kAuto}};
  for (std::size_t blocks : counts) {
    for (bool encrypt : {true, false}) {
      const ByteString raw = pattern(16 * blocks, static_cast<std::uint32_t>(blocks));
      WordGenerator refGen(kSeed.data());
      const ByteString expected = blockByBlock(raw, encrypt, refGen);
      const std::uint32_t nextExpected[2] = {refGen.nextWord(), refGen.nextWord()};
      for (const auto& engine : engines) {
        SCOPED_TRACE(std::string(engine.first) + (encrypt ? " encrypt " : " decrypt ") +
                     std::to_string(blocks) + " blocks");
        ByteString got = raw;
        WordGenerator gen(kSeed.data());
        tessavo::rc6TransformBlocks(got.data(), blocks, gen, encrypt, engine.second);
        ASSERT_EQ(hex(got), hex(expected));
        EXPECT_EQ(gen.nextWord(), nextExpected[0]);
        EXPECT_EQ(gen.nextWord(), nextExpected[1]);
      }
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The lanes run wherever the processor has AVX2: a detection or a choice that
// always said no would pass every engine test above on the scalar rounds
// alone.
TEST(BlockEngines, LanesRunWhereTheProcessorHasAvx2) {
  using tessavo::BlockEngine;
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  const BlockEngine vector = avx2 ? BlockEngine::kLanes : BlockEngine::kScalar;
  EXPECT_EQ(tessavo::blockLanesAvailable(), avx2);
  struct Case {
    std::size_t blocks;
    BlockEngine asked;
    BlockEngine runs;
  };
  const std::vector<Case> cases = {
      {1000, BlockEngine::kAuto, vector},     // a long buffer
      {2, BlockEngine::kLanes, vector},       // asked for
      {1000, BlockEngine::kScalar, BlockEngine::kScalar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessavo::blockEngineFor(c.blocks, c.asked), c.runs) << c.blocks << " blocks";
  }
}
#endif

// A generator that has already handed out words, some of a refill taken:
// the engines start from that place, not from a fresh refill.
TEST(BlockEngines, StartWhereTheGeneratorStands) {
  using tessavo::BlockEngine;
  for (std::size_t skip : {1u, 3u, 8u, 13u}) {
    for (BlockEngine engine : {BlockEngine::kScalar, BlockEngine::kLanes}) {
      SCOPED_TRACE("skip " + std::to_string(skip) + (engine == BlockEngine::kLanes ? " lanes" : " scalar"));
      const ByteString raw = pattern(16 * 40, 7);
      WordGenerator refGen(kSeed.data());
      WordGenerator gen(kSeed.data());
      for (std::size_t i = 0; i < skip; ++i) {
        refGen.nextWord();
        gen.nextWord();
      }
      const ByteString expected = blockByBlock(raw, true, refGen);
      ByteString got = raw;
      tessavo::rc6TransformBlocks(got.data(), 40, gen, true, engine);
      ASSERT_EQ(hex(got), hex(expected));
      EXPECT_EQ(gen.nextWord(), refGen.nextWord());
    }
  }
}

// The buffer and text functions on long inputs, whose blocks go through the
// lanes where the processor has them: the same bytes as block by block, and
// the text front-end (which works a piece at a time) the same as the buffer
// function plus base64, around its piece boundaries.
TEST(BlockEngines, LongBuffersAndTexts) {
  for (std::size_t n : {127u, 128u, 1535u, 1536u, 1537u, 3072u, 3073u, 20000u}) {
    SCOPED_TRACE("plain length " + std::to_string(n));
    const ByteString plain = pattern(n, static_cast<std::uint32_t>(n));
    const std::uint8_t v = static_cast<std::uint8_t>(16 - n % 16);
    WordGenerator refGen(kSeed.data());
    const ByteString expected = blockByBlock(plain + filled(v, v), true, refGen);
    const ByteString cipher = encrypt(plain);
    ASSERT_EQ(hex(cipher), hex(expected));
    WordGenerator gen(kSeed.data());
    EXPECT_EQ(hex(resultOf(rc6DecryptBytes, cipher, gen)), hex(plain));
    const tessavo::ByteSpan seed{kSeed.data(), kSeed.size()};
    const ByteString text = testsupport::resultOf(tessavo::rc6Encrypt, plain, seed);
    const ByteString base64 = testsupport::resultOf(tessavo::base64Encode, cipher.data(), cipher.size());
    EXPECT_EQ(testsupport::text(text), testsupport::text(base64));
    EXPECT_EQ(hex(testsupport::resultOf(tessavo::rc6Decrypt, text, seed)), hex(plain));
  }
}
