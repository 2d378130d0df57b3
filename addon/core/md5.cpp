#include "md5.h"

#include <cstring>

namespace tessavo {
namespace {

constexpr std::uint8_t kPadding[64] = {0x80};
constexpr char kHex[] = "0123456789abcdef";

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step of each round: a = b + rotl(a + f(b, c, d) + x + t, s).
//
// Written so that the chain from the previous step's result is as short as
// possible: a + x + t (and for G the term that does not involve b) is summed
// before b is known, and G's two terms are added rather than or-ed (their
// bits never overlap), which takes one operation off the chain.
#define TESSAVO_MD5_STEP_F(a, b, c, d, x, s, t) \
  a += (x) + (t);                          \
  a += (d) ^ ((b) & ((c) ^ (d)));          \
  a = rotl(a, s) + (b)
#define TESSAVO_MD5_STEP_G(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) & ~(d));           \
  a += (b) & (d);                          \
  a = rotl(a, s) + (b)
#define TESSAVO_MD5_STEP_H(a, b, c, d, x, s, t) \
  a += (x) + (t);                          \
  a += (b) ^ ((c) ^ (d));                  \
  a = rotl(a, s) + (b)
#define TESSAVO_MD5_STEP_I(a, b, c, d, x, s, t) \
  a += (x) + (t);                          \
  a += (c) ^ ((b) | ~(d));                 \
  a = rotl(a, s) + (b)

// The four rounds of a block, 16 steps each, on the working words a to d
// and the block's message words x. Macros, so that the words stay in
// registers wherever a round is written.
#define TESSAVO_MD5_ROUND_F(a, b, c, d, x) \
  TESSAVO_MD5_STEP_F(a, b, c, d, x[0], 7, 0xd76aa478); \
  TESSAVO_MD5_STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756); \
  TESSAVO_MD5_STEP_F(c, d, a, b, x[2], 17, 0x242070db); \
  TESSAVO_MD5_STEP_F(b, c, d, a, x[3], 22, 0xc1bdceee); \
  TESSAVO_MD5_STEP_F(a, b, c, d, x[4], 7, 0xf57c0faf); \
  TESSAVO_MD5_STEP_F(d, a, b, c, x[5], 12, 0x4787c62a); \
  TESSAVO_MD5_STEP_F(c, d, a, b, x[6], 17, 0xa8304613); \
  TESSAVO_MD5_STEP_F(b, c, d, a, x[7], 22, 0xfd469501); \
  TESSAVO_MD5_STEP_F(a, b, c, d, x[8], 7, 0x698098d8); \
  TESSAVO_MD5_STEP_F(d, a, b, c, x[9], 12, 0x8b44f7af); \
  TESSAVO_MD5_STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1); \
  TESSAVO_MD5_STEP_F(b, c, d, a, x[11], 22, 0x895cd7be); \
  TESSAVO_MD5_STEP_F(a, b, c, d, x[12], 7, 0x6b901122); \
  TESSAVO_MD5_STEP_F(d, a, b, c, x[13], 12, 0xfd987193); \
  TESSAVO_MD5_STEP_F(c, d, a, b, x[14], 17, 0xa679438e); \
  TESSAVO_MD5_STEP_F(b, c, d, a, x[15], 22, 0x49b40821)

#define TESSAVO_MD5_ROUND_G(a, b, c, d, x) \
  TESSAVO_MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562); \
  TESSAVO_MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340); \
  TESSAVO_MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51); \
  TESSAVO_MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa); \
  TESSAVO_MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d); \
  TESSAVO_MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453); \
  TESSAVO_MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681); \
  TESSAVO_MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8); \
  TESSAVO_MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6); \
  TESSAVO_MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6); \
  TESSAVO_MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87); \
  TESSAVO_MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed); \
  TESSAVO_MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905); \
  TESSAVO_MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8); \
  TESSAVO_MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9); \
  TESSAVO_MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a)

#define TESSAVO_MD5_ROUND_H(a, b, c, d, x) \
  TESSAVO_MD5_STEP_H(a, b, c, d, x[5], 4, 0xfffa3942); \
  TESSAVO_MD5_STEP_H(d, a, b, c, x[8], 11, 0x8771f681); \
  TESSAVO_MD5_STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122); \
  TESSAVO_MD5_STEP_H(b, c, d, a, x[14], 23, 0xfde5380c); \
  TESSAVO_MD5_STEP_H(a, b, c, d, x[1], 4, 0xa4beea44); \
  TESSAVO_MD5_STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9); \
  TESSAVO_MD5_STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60); \
  TESSAVO_MD5_STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70); \
  TESSAVO_MD5_STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6); \
  TESSAVO_MD5_STEP_H(d, a, b, c, x[0], 11, 0xeaa127fa); \
  TESSAVO_MD5_STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085); \
  TESSAVO_MD5_STEP_H(b, c, d, a, x[6], 23, 0x04881d05); \
  TESSAVO_MD5_STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039); \
  TESSAVO_MD5_STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5); \
  TESSAVO_MD5_STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8); \
  TESSAVO_MD5_STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665)

#define TESSAVO_MD5_ROUND_I(a, b, c, d, x) \
  TESSAVO_MD5_STEP_I(a, b, c, d, x[0], 6, 0xf4292244); \
  TESSAVO_MD5_STEP_I(d, a, b, c, x[7], 10, 0x432aff97); \
  TESSAVO_MD5_STEP_I(c, d, a, b, x[14], 15, 0xab9423a7); \
  TESSAVO_MD5_STEP_I(b, c, d, a, x[5], 21, 0xfc93a039); \
  TESSAVO_MD5_STEP_I(a, b, c, d, x[12], 6, 0x655b59c3); \
  TESSAVO_MD5_STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92); \
  TESSAVO_MD5_STEP_I(c, d, a, b, x[10], 15, 0xffeff47d); \
  TESSAVO_MD5_STEP_I(b, c, d, a, x[1], 21, 0x85845dd1); \
  TESSAVO_MD5_STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4f); \
  TESSAVO_MD5_STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0); \
  TESSAVO_MD5_STEP_I(c, d, a, b, x[6], 15, 0xa3014314); \
  TESSAVO_MD5_STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1); \
  TESSAVO_MD5_STEP_I(a, b, c, d, x[4], 6, 0xf7537e82); \
  TESSAVO_MD5_STEP_I(d, a, b, c, x[11], 10, 0xbd3af235); \
  TESSAVO_MD5_STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bb); \
  TESSAVO_MD5_STEP_I(b, c, d, a, x[9], 21, 0xeb86d391)

// Compresses `blocks` consecutive 64-byte blocks into state.
void compress(std::uint32_t* state, const std::uint8_t* p, std::size_t blocks) noexcept {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t x[16];
  for (; blocks != 0; --blocks, p += 64) {
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(p + 4 * i);
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;
    TESSAVO_MD5_ROUND_F(a, b, c, d, x);
    TESSAVO_MD5_ROUND_G(a, b, c, d, x);
    TESSAVO_MD5_ROUND_H(a, b, c, d, x);
    TESSAVO_MD5_ROUND_I(a, b, c, d, x);
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  secureWipe(x, sizeof x);
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef TESSAVO_MD5_ROUND_F
#undef TESSAVO_MD5_ROUND_G
#undef TESSAVO_MD5_ROUND_H
#undef TESSAVO_MD5_ROUND_I
#undef TESSAVO_MD5_STEP_F
#undef TESSAVO_MD5_STEP_G
#undef TESSAVO_MD5_STEP_H
#undef TESSAVO_MD5_STEP_I

}  // namespace

Md5Context::Md5Context() noexcept
    : finalized_(false),
      block_{},
      bitCount_{0, 0},
      state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476},
      digest_{} {}

Md5Context::~Md5Context() { secureWipe(block_, sizeof block_); }

void Md5Context::update(const std::uint8_t* data, std::size_t count) noexcept {
  if (count == 0) return;
  const std::size_t index = (bitCount_[0] >> 3) & 63;
  const std::uint64_t bits = static_cast<std::uint64_t>(count) << 3;
  const std::uint32_t low = bitCount_[0] + static_cast<std::uint32_t>(bits);
  if (low < bitCount_[0]) ++bitCount_[1];
  bitCount_[0] = low;
  bitCount_[1] += static_cast<std::uint32_t>(bits >> 32);

  const std::size_t room = 64 - index;
  std::size_t i = 0;
  if (count >= room) {
    std::memcpy(block_ + index, data, room);
    compress(state_, block_, 1);
    i = room;
    const std::size_t whole = (count - i) / 64;
    if (whole != 0) {
      compress(state_, data + i, whole);
      i += whole * 64;
    }
    std::memcpy(block_, data + i, count - i);
  } else {
    std::memcpy(block_ + index, data, count);
  }
}

void Md5Context::finalize() noexcept {
  if (finalized_) return;
  std::uint8_t lengthBytes[8];
  storeLe32(lengthBytes, bitCount_[0]);
  storeLe32(lengthBytes + 4, bitCount_[1]);
  const std::size_t index = (bitCount_[0] >> 3) & 63;
  const std::size_t padLength = index < 56 ? 56 - index : 120 - index;
  update(kPadding, padLength);
  update(lengthBytes, 8);
  for (int i = 0; i < 4; ++i) storeLe32(digest_ + 4 * i, state_[i]);
  secureWipe(block_, sizeof block_);
  bitCount_[0] = bitCount_[1] = 0;
  finalized_ = true;
}

void Md5Context::hexDigestInto(char* out) const noexcept {
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest_[i] >> 4];
    out[2 * i + 1] = kHex[digest_[i] & 15];
  }
}

ByteString Md5Context::hexDigest() const {
  ByteString text;
  if (!finalized_) return text;
  text.resize(kDigestTextLength);
  hexDigestInto(reinterpret_cast<char*>(text.data()));
  return text;
}

// The eight hexadecimal characters of a chaining word's four bytes, in byte
// order, high nibble first, all at once: each nibble gets a byte of its own,
// then '0' is added to every byte and the distance from '9' + 1 to 'a' to
// those above 9.
inline void hexWord(std::uint32_t w, char* out) noexcept {
  const std::uint64_t v = (w & 0xffull) | ((w & 0xff00ull) << 8) | ((w & 0xff0000ull) << 16) |
                          ((w & 0xff000000ull) << 24);
  const std::uint64_t nibbles = ((v >> 4) & 0x000f000f000f000full) | ((v & 0x000f000f000f000full) << 8);
  const std::uint64_t above9 = ((nibbles + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  const std::uint64_t text = nibbles + 0x3030303030303030ull + above9 * ('a' - '9' - 1);
  for (int k = 0; k < 8; ++k) out[k] = static_cast<char>(text >> (8 * k));
}

// The last part of a text of `length` bytes, rest < 64 bytes at p, with its
// padding and bit count in one or two blocks built on the stack; then the
// digest text.
inline void finishInto(std::uint32_t* state, const std::uint8_t* p, std::size_t rest, std::uint64_t length,
                       char* out) noexcept {
  const std::size_t tailLength = rest < 56 ? 64 : 128;
  std::uint8_t tail[128];
  if (rest != 0) std::memcpy(tail, p, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tailLength - 8 - rest - 1);
  const std::uint64_t bits = length << 3;
  storeLe32(tail + tailLength - 8, static_cast<std::uint32_t>(bits));
  storeLe32(tail + tailLength - 4, static_cast<std::uint32_t>(bits >> 32));
  compress(state, tail, tailLength / 64);
  secureWipe(tail, tailLength);
  for (int i = 0; i < 4; ++i) hexWord(state[i], out + 8 * i);
}

void Md5Blocks::blocks(const std::uint8_t* p, std::size_t count) noexcept {
  if (count == 0) return;
  compress(state_, p, count);
  length_ += count * 64;
}

void Md5Blocks::finishHex(const std::uint8_t* p, std::size_t n, char* out) noexcept {
  const std::size_t whole = n / 64;
  blocks(p, whole);
  finishInto(state_, p + whole * 64, n % 64, length_ + n % 64, out);
}

// The digest of one whole input, as a context fed it in one update would
// give: whole blocks straight from the input, then the last part.
void md5HexInto(const std::uint8_t* data, std::size_t length, char* out) noexcept {
  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const std::size_t whole = length / 64;
  if (whole != 0) compress(state, data, whole);
  finishInto(state, data + whole * 64, length % 64, length, out);
}

ByteString md5Hex(const ByteString& bytes) {
  ByteString text;
  text.resize(kDigestTextLength);
  md5HexInto(bytes.data(), bytes.size(), reinterpret_cast<char*>(text.data()));
  return text;
}

}  // namespace tessavo
