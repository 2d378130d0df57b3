#include <gtest/gtest.h>

#include <cstdint>

#include "bytes.h"
#include "rc6util2/rc6util2.h"
#include "test_support.h"

using tessavo::bytesToWords;
using tessavo::ByteString;
using tessavo::WordVector;
using tessavo::wordsToBytes;
using testsupport::hex;

TEST(WordPacking, BytesToWordsIsLittleEndianAndIgnoresTheTail) {
  const ByteString b = {0x01, 0x02, 0x03, 0x04, 0xff, 0x80, 0x00, 0x7f, 0x99, 0x88};
  WordVector w(2);
  bytesToWords(b, w);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], 0x04030201u);
  EXPECT_EQ(w[1], 0x7f0080ffu);  // bytes are read unsigned

  // Bytes past 4n do not reach any word.
  ByteString other = b;
  other[8] = 0x00;
  other[9] = 0x00;
  WordVector w2(2);
  bytesToWords(other, w2);
  EXPECT_EQ(w2, w);
}

TEST(WordPacking, WordsToBytesWritesOnlyTheFirst4nBytes) {
  const WordVector w = {0x04030201u, 0xdeadbeefu};
  ByteString b(11, 0xAA);
  wordsToBytes(w, b);
  EXPECT_EQ(hex(b), "01020304efbeaddeaaaaaa");
}

TEST(WordPacking, RoundTrip) {
  ByteString b;
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(255 - i * 3));
  WordVector w(b.size() / 4);
  bytesToWords(b, w);
  ByteString back(b.size(), 0);
  wordsToBytes(w, back);
  EXPECT_EQ(hex(back), hex(b));
}

#ifndef NDEBUG
TEST(WordPackingDeathTest, EmptyWordVectorIsAnAssertion) {
  const ByteString b = {1, 2, 3, 4};
  WordVector none;
  EXPECT_DEATH(bytesToWords(b, none), "intAry.size\\(\\) > 0");
}
#endif

// The decision on vector instructions from the processor's answers. No
// machine here lacks OSXSAVE, so the cases where the system has not enabled
// XGETBV, or saves only some of the registers, are told by their values.
TEST(ProcessorCheck, Avx2NeedsTheInstructionsAvxOsxsaveAndBothRegisterStates) {
  constexpr std::uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kSsse3 = 1u << 9, kAvx2 = 1u << 5;
  struct Case {
    const char* name;
    tessavo::ProcessorRegisters r;
    bool avx2;
  };
  const Case cases[] = {
      {"all there", {kOsxsave | kAvx, kAvx2, 0x7}, true},
      {"XCR0 with exactly SSE and AVX", {kOsxsave | kAvx, kAvx2, 0x6}, true},
      {"no OSXSAVE, whatever XCR0 reads", {kAvx, kAvx2, 0x7}, false},
      {"no AVX", {kOsxsave, kAvx2, 0x7}, false},
      {"no AVX2 instructions", {kOsxsave | kAvx, 0, 0x7}, false},
      {"the system saves no AVX state", {kOsxsave | kAvx, kAvx2, 0x3}, false},
      {"the system saves no SSE state", {kOsxsave | kAvx, kAvx2, 0x5}, false},
      {"nothing", {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessavo::registersAllowAvx2(c.r), c.avx2) << c.name;
  }
  EXPECT_TRUE(tessavo::registersAllowSsse3({kSsse3, 0, 0}));
  EXPECT_FALSE(tessavo::registersAllowSsse3({kOsxsave | kAvx, kAvx2, 0x7}));
}
