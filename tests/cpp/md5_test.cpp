#include "md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using tessavo::ByteString;
using tessavo::Md5Context;
using tessavo::md5Hex;
using testsupport::bytes;
using testsupport::text;

namespace {

struct DigestCase {
  std::string input;
  const char* digest;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::string digestByChunks(const ByteString& data, const std::vector<std::size_t>& chunks) {
  Md5Context ctx;
  std::size_t at = 0;
  for (std::size_t n : chunks) {
    ctx.update(data.data() + at, n);
    at += n;
  }
  ctx.update(data.data() + at, data.size() - at);
  ctx.finalize();
  return text(ctx.hexDigest());
}

// ~200 bytes holding every kind of byte, zero included.
ByteString mixedMessage() {
  ByteString m;
  for (int i = 0; i < 203; ++i) m.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return m;
}

}  // namespace

TEST(Md5, KnownDigests) {
  const std::vector<DigestCase> cases = {
      // The test suite of RFC 1321, appendix A.5.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding boundaries: 55 bytes fit one block with the length, 56 and up
      // need a second; 119/120 and 128 do the same one block further.
      {repeat('a', 55), "ef1772b6dff9a122358552954ad0df65"},
      {repeat('a', 56), "3b0c8ac703f828b04c6c197006d17218"},
      {repeat('a', 63), "b06521f39153d618550606be297466d5"},
      {repeat('a', 64), "014842d480b571495a4a0363793f7367"},
      {repeat('a', 65), "c743a45e0d2e6a95cb859adae0248435"},
      {repeat('a', 119), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {repeat('a', 120), "5f61c0ccad4cac44c75ff505e1f1e537"},
      {repeat('a', 128), "e510683b3f5ffe4093d021808bc6ff70"},
      // Zero bytes are content, not terminators.
      {std::string("\0", 1), "93b885adfe0da089cdf634904fd59f71"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input length " + std::to_string(c.input.size()));
    const ByteString digest = md5Hex(bytes(c.input));
    EXPECT_EQ(text(digest), c.digest);
  }
}

TEST(Md5, EverySplitPointGivesTheOneShotDigest) {
  const ByteString m = mixedMessage();
  const std::string whole = text(md5Hex(m));
  for (std::size_t split = 0; split <= m.size(); ++split) {
    EXPECT_EQ(digestByChunks(m, {split}), whole) << "split at " << split;
  }
}

TEST(Md5, RandomChunkingsGiveTheOneShotDigest) {
  const ByteString m = mixedMessage();
  const std::string whole = text(md5Hex(m));
  testsupport::Rng rng(20240601);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> chunks;
    std::size_t left = m.size();
    std::string shape;
    while (left > 0) {
      // Zero-length updates and chunks longer than a block both occur.
      const std::size_t n = std::min<std::size_t>(left, rng() % 150);
      chunks.push_back(n);
      shape += std::to_string(n) + " ";
      left -= n;
    }
    EXPECT_EQ(digestByChunks(m, chunks), whole) << "chunks: " << shape;
  }
}

TEST(Md5, HexDigestIsEmptyUntilFinalizedAndFinalizeRunsOnce) {
  Md5Context ctx;
  const ByteString abc = bytes("abc");
  ctx.update(abc.data(), abc.size());
  EXPECT_TRUE(ctx.hexDigest().empty());
  EXPECT_FALSE(ctx.finalized());

  ctx.finalize();
  EXPECT_TRUE(ctx.finalized());
  EXPECT_EQ(text(ctx.hexDigest()), "900150983cd24fb0d6963f7d28e17f72");

  // A second finalize must not pad again.
  ctx.finalize();
  EXPECT_EQ(text(ctx.hexDigest()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, HexIntoMatchesHexDigest) {
  const ByteString m = mixedMessage();
  char out[tessavo::kDigestTextLength];
  tessavo::md5HexInto(m.data(), m.size(), out);
  EXPECT_EQ(std::string(out, sizeof out), text(md5Hex(m)));
}

// Whole blocks handed over in any grouping, then the rest (shorter or longer
// than a block), give the one-shot digest; so does a text that is only its
// last part. The first group goes a block at a time.
TEST(Md5, BlocksThenRestGiveTheOneShotDigest) {
  ByteString m = mixedMessage();
  m.insert(m.end(), m.begin(), m.end());  // 406 bytes: six whole blocks and a rest
  for (std::size_t length : {std::size_t{0}, std::size_t{55}, std::size_t{64}, std::size_t{120}, m.size()}) {
    const ByteString part(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string whole = text(md5Hex(part));
    for (std::size_t first = 0; first * 64 <= length; ++first) {
      for (std::size_t second = 0; (first + second) * 64 <= length; ++second) {
        tessavo::Md5Blocks digest;
        for (std::size_t i = 0; i < first; ++i) digest.blocks(part.data() + i * 64, 1);
        digest.blocks(part.data() + first * 64, second);
        const std::size_t done = (first + second) * 64;
        char out[tessavo::kDigestTextLength];
        digest.finishHex(part.data() + done, length - done, out);
        EXPECT_EQ(std::string(out, sizeof out), whole)
            << "length " << length << ", blocks " << first << " + " << second;
      }
    }
  }
}
