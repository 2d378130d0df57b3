#include "rc6util2.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "base64.h"

namespace tessavo {
namespace {

inline std::uint32_t rotl(std::uint32_t x, std::uint32_t n) {
  n &= 31;
  return (x << n) | (x >> ((32 - n) & 31));
}

inline std::uint32_t rotr(std::uint32_t x, std::uint32_t n) {
  n &= 31;
  return (x >> n) | (x << ((32 - n) & 31));
}

inline std::uint32_t load32(const std::uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
#else
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
         (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
#endif
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 4);
#else
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
#endif
}

// Draws one block's round count and key table into S; returns the count.
inline int drawBlockKeys(WordGenerator& gen, std::uint32_t* S) {
  const int rounds = roundsFromWord(gen.nextWord());
  gen.draw(S, static_cast<std::size_t>(2 * rounds + 4));
  return rounds;
}

// Transforms every 16-byte block of buf in place, in block order.
template <bool kEncrypt>
void transformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen) {
  std::uint32_t S[kMaxKeyWords];
  std::uint32_t w[4];
  for (std::size_t j = 0; j < blocks; ++j, buf += kBlockBytes) {
    const int rounds = drawBlockKeys(gen, S);
    for (int i = 0; i < 4; ++i) w[i] = load32(buf + 4 * i);
    if (kEncrypt) {
      rc6EncryptBlockWithKeys(w, S, rounds);
    } else {
      rc6DecryptBlockWithKeys(w, S, rounds);
    }
    for (int i = 0; i < 4; ++i) store32(buf + 4 * i, w[i]);
  }
  secureWipe(S, sizeof S);
  secureWipe(w, sizeof w);
}

void checkInputs(ByteSpan input, ByteSpan seed) {
  if (input.empty() || seed.empty()) throw std::runtime_error(kErrInputOrSeedNull);
  if (seed.size != kSeedLength) throw std::runtime_error(kErrSeedIllegal);
}

// Decrypts whole blocks in place, checks the padding and strips it. An empty
// buffer holds no block and no padding byte: it is refused like any other
// length that is not whole blocks.
void decryptInPlace(ByteString& buf, WordGenerator& gen) {
  const std::size_t len = buf.size();
  if (len == 0 || len % kBlockBytes != 0) throw std::runtime_error(kErrDecryptIllegal);
  transformBlocks<false>(buf.data(), len / kBlockBytes, gen);
  const std::uint8_t v = buf[len - 1];
  if (v > kBlockBytes) throw std::runtime_error(kErrDecryptIllegal);
  for (std::size_t i = len - v; i < len; ++i) {
    if (buf[i] != v) throw std::runtime_error(kErrDecryptIllegal);
  }
  buf.resize(len - v);
}

}  // namespace

WordGenerator::WordGenerator(const std::uint8_t* seed) noexcept : state_{}, drawIndex_(8) {
  for (int k = 0; k < 8; ++k) {
    state_[k] = std::uint32_t{seed[4 * k]} | (std::uint32_t{seed[4 * k + 1]} << 8) |
                (std::uint32_t{seed[4 * k + 2]} << 16) |
                (std::uint32_t{seed[4 * k + 3]} << 24);
  }
  for (int i = 0; i < 9; ++i) nextWord();
}

WordGenerator::~WordGenerator() {
  secureWipe(state_, sizeof state_);
  drawIndex_ = 0;
}

void WordGenerator::refill() noexcept {
  std::uint32_t* x = state_;
  for (int k = 0; k < 8; ++k) {
    const std::uint32_t carry =
        static_cast<std::int32_t>(x[(k + 3) & 7]) >= static_cast<std::int32_t>(x[(k + 5) & 7]) ? 1 : 0;
    const std::uint32_t s =
        x[k] + x[(k + 1) & 7] + x[(k + 2) & 7] + x[(k + 6) & 7] + x[(k + 7) & 7] + carry;
    x[k] ^= rotl(s, x[(k + 4) & 7]);
  }
}

void WordGenerator::draw(std::uint32_t* out, std::size_t n) noexcept {
  while (n != 0) {
    if (drawIndex_ == 8) {
      refill();
      drawIndex_ = 0;
    }
    const std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(8 - drawIndex_));
    std::memcpy(out, state_ + drawIndex_, take * sizeof(std::uint32_t));
    out += take;
    n -= take;
    drawIndex_ += static_cast<int>(take);
  }
}

void rc6EncryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
  std::uint32_t A = block[0], B = block[1], C = block[2], D = block[3];
  B += S[0];
  D += S[1];
  for (int i = 1; i <= rounds; ++i) {
    const std::uint32_t t = rotl(B * (2 * B + 1), 5);
    const std::uint32_t u = rotl(D * (2 * D + 1), 5);
    A = rotl(A ^ t, u) + S[2 * i];
    C = rotl(C ^ u, t) + S[2 * i + 1];
    const std::uint32_t a = A;
    A = B;
    B = C;
    C = D;
    D = a;
  }
  A += S[2 * rounds + 2];
  C += S[2 * rounds + 3];
  block[0] = A;
  block[1] = B;
  block[2] = C;
  block[3] = D;
}

void rc6DecryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
  std::uint32_t A = block[0], B = block[1], C = block[2], D = block[3];
  C -= S[2 * rounds + 3];
  A -= S[2 * rounds + 2];
  for (int i = rounds; i >= 1; --i) {
    const std::uint32_t d = D;
    D = C;
    C = B;
    B = A;
    A = d;
    const std::uint32_t u = rotl(D * (2 * D + 1), 5);
    const std::uint32_t t = rotl(B * (2 * B + 1), 5);
    C = rotr(C - S[2 * i + 1], t) ^ u;
    A = rotr(A - S[2 * i], u) ^ t;
  }
  D -= S[1];
  B -= S[0];
  block[0] = A;
  block[1] = B;
  block[2] = C;
  block[3] = D;
}

void rc6EncryptBlock(std::uint32_t* block, WordGenerator& gen) noexcept {
  std::uint32_t S[kMaxKeyWords];
  const int rounds = drawBlockKeys(gen, S);
  rc6EncryptBlockWithKeys(block, S, rounds);
  secureWipe(S, sizeof S);
}

void rc6DecryptBlock(std::uint32_t* block, WordGenerator& gen) noexcept {
  std::uint32_t S[kMaxKeyWords];
  const int rounds = drawBlockKeys(gen, S);
  rc6DecryptBlockWithKeys(block, S, rounds);
  secureWipe(S, sizeof S);
}

void bytesToWords(const ByteString& bytes, WordVector& intAry) {
  assert(intAry.size() > 0 && "intAry.size() > 0");
  assert(bytes.size() >= intAry.size() * 4);
  for (std::size_t k = 0; k < intAry.size(); ++k) intAry[k] = load32(bytes.data() + 4 * k);
}

void wordsToBytes(const WordVector& intAry, ByteString& bytes) {
  assert(bytes.size() >= intAry.size() * 4);
  for (std::size_t k = 0; k < intAry.size(); ++k) store32(bytes.data() + 4 * k, intAry[k]);
}

ByteString rc6EncryptBytes(ByteSpan plain, WordGenerator& gen) {
  const std::size_t pad = kBlockBytes - plain.size % kBlockBytes;
  ByteString buf;
  buf.resize(plain.size + pad);
  if (plain.size != 0) std::memcpy(buf.data(), plain.data, plain.size);
  std::memset(buf.data() + plain.size, static_cast<int>(pad), pad);
  transformBlocks<true>(buf.data(), buf.size() / kBlockBytes, gen);
  return buf;
}

ByteString rc6DecryptBytes(ByteSpan cipher, WordGenerator& gen) {
  // Checked before the copy so that a refused length draws nothing.
  if (cipher.size == 0 || cipher.size % kBlockBytes != 0) {
    throw std::runtime_error(kErrDecryptIllegal);
  }
  ByteString buf(cipher.data, cipher.data + cipher.size);
  decryptInPlace(buf, gen);
  return buf;
}

ByteString rc6Encrypt(ByteSpan plain, ByteSpan seed) {
  checkInputs(plain, seed);
  WordGenerator gen(seed.data);
  const ByteString cipher = rc6EncryptBytes(plain, gen);
  return base64Encode(cipher.data(), static_cast<std::uint32_t>(cipher.size()));
}

ByteString rc6Decrypt(ByteSpan cipherText, ByteSpan seed) {
  checkInputs(cipherText, seed);
  WordGenerator gen(seed.data);
  ByteString cipher = base64Decode(cipherText.data, cipherText.size);
  decryptInPlace(cipher, gen);
  return cipher;
}

}  // namespace tessavo
