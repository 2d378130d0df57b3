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

// Draws one block's round count and key table into S; returns the count.
inline int drawBlockKeys(WordGenerator& gen, std::uint32_t* S) {
  const int rounds = roundsFromWord(gen.nextWord());
  gen.draw(S, static_cast<std::size_t>(2 * rounds + 4));
  return rounds;
}

// One refill step, with the words named from the step's own index: y0 is
// x[k], y1 is x[k + 1], and so on, indices modulo 8.
#define TESSAVO_REFILL_STEP(y0, y1, y2, y3, y4, y5, y6, y7)                                     \
  y0 ^= rotl(y0 + y1 + y2 + y6 + y7 +                                                         \
                 (static_cast<std::int32_t>(y3) >= static_cast<std::int32_t>(y5) ? 1u : 0u), \
             y4)

// Refills the state x `count` times in a row, keeping its words in
// registers. With kStore, the words of each refill (the state as that refill
// leaves it, x0 first) are written to out, eight per refill.
template <bool kStore>
void refillTimes(std::uint32_t* x, std::uint32_t* out, std::size_t count) noexcept {
  std::uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  std::uint32_t x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
  for (; count != 0; --count) {
    TESSAVO_REFILL_STEP(x0, x1, x2, x3, x4, x5, x6, x7);
    TESSAVO_REFILL_STEP(x1, x2, x3, x4, x5, x6, x7, x0);
    TESSAVO_REFILL_STEP(x2, x3, x4, x5, x6, x7, x0, x1);
    TESSAVO_REFILL_STEP(x3, x4, x5, x6, x7, x0, x1, x2);
    TESSAVO_REFILL_STEP(x4, x5, x6, x7, x0, x1, x2, x3);
    TESSAVO_REFILL_STEP(x5, x6, x7, x0, x1, x2, x3, x4);
    TESSAVO_REFILL_STEP(x6, x7, x0, x1, x2, x3, x4, x5);
    TESSAVO_REFILL_STEP(x7, x0, x1, x2, x3, x4, x5, x6);
    if (kStore) {
      out[0] = x0;
      out[1] = x1;
      out[2] = x2;
      out[3] = x3;
      out[4] = x4;
      out[5] = x5;
      out[6] = x6;
      out[7] = x7;
      out += 8;
    }
  }
  x[0] = x0;
  x[1] = x1;
  x[2] = x2;
  x[3] = x3;
  x[4] = x4;
  x[5] = x5;
  x[6] = x6;
  x[7] = x7;
}

#undef TESSAVO_REFILL_STEP

}  // namespace

// Reaches into a generator for the buffer cipher's key batches.
struct GeneratorAccess {
  static std::uint32_t* state(WordGenerator& gen) noexcept { return gen.state_; }
  static int& drawIndex(WordGenerator& gen) noexcept { return gen.drawIndex_; }
};

namespace {

// The key stream of one buffer operation, made in batches of whole refills
// ahead of the blocks that use it, on the stack.
//
// words_ holds whole refills in stream order: word i is word i % 8 of its
// refill, and the eight words of a refill are the generator state that
// refill left behind. That is what lets finish() hand the generator back
// exactly where the blocks left it, whatever was made beyond: the state is
// the refill that holds the last word taken, and the draw index points just
// past that word.
class KeyBatch {
 public:
  // words_ past end_ is written before it is read: no zero-fill.
  // cppcheck-suppress uninitMemberVar
  explicit KeyBatch(WordGenerator& gen) noexcept : gen_(gen) {
    std::memcpy(words_, GeneratorAccess::state(gen), 8 * sizeof(std::uint32_t));
    end_ = 8;
    pos_ = static_cast<std::size_t>(GeneratorAccess::drawIndex(gen));
  }
  KeyBatch(const KeyBatch&) = delete;
  KeyBatch& operator=(const KeyBatch&) = delete;
  ~KeyBatch() { secureWipe(words_, highWater_ * sizeof(std::uint32_t)); }

  // Makes sure that the `need` words from the next one on are made. `ahead`
  // is how many more words the operation will probably take; a batch makes
  // about that many, so little is made that no block takes.
  void reserve(std::size_t need, std::size_t ahead) noexcept {
    if (end_ - pos_ >= need) return;
    // Keep the refill that holds the last word taken, and what follows.
    const std::size_t keep = (pos_ - 1) & ~std::size_t{7};
    if (keep != 0) {
      std::memmove(words_, words_ + keep, (end_ - keep) * sizeof(std::uint32_t));
      pos_ -= keep;
      end_ -= keep;
    }
    const std::size_t wanted = std::max(need, ahead) - (end_ - pos_);
    const std::size_t refills =
        std::min((wanted + 7) / 8, (kCapacity - end_) / 8);
    std::uint32_t x[8];
    std::memcpy(x, words_ + end_ - 8, sizeof x);
    refillTimes<true>(x, words_ + end_, refills);
    secureWipe(x, sizeof x);
    end_ += 8 * refills;
    highWater_ = std::max(highWater_, end_);
  }

  // Word `offset` after the last one taken; it must have been reserved.
  std::uint32_t peek(std::size_t offset) const noexcept { return words_[pos_ + offset]; }
  const std::uint32_t* at(std::size_t offset) const noexcept { return words_ + pos_ + offset; }
  void advance(std::size_t n) noexcept { pos_ += n; }

  // Leaves the generator as if every word taken had been drawn from it one
  // by one, and none other.
  void finish() noexcept {
    const std::size_t group = (pos_ - 1) & ~std::size_t{7};
    std::memcpy(GeneratorAccess::state(gen_), words_ + group, 8 * sizeof(std::uint32_t));
    GeneratorAccess::drawIndex(gen_) = static_cast<int>(pos_ - group);
  }

  // Room for two blocks of the largest size and a batch beyond them.
  static constexpr std::size_t kCapacity = 512;

 private:
  WordGenerator& gen_;
  std::uint32_t words_[kCapacity];
  std::size_t end_;             // words made; a multiple of 8
  std::size_t pos_;             // words taken; at least 1
  std::size_t highWater_ = 8;   // words of words_ ever written, wiped at the end
};

// What a block takes on average (12 rounds), with a little to spare.
constexpr std::size_t kTypicalBlockWords = 32;

inline void encryptRound(std::uint32_t& A, std::uint32_t& B, std::uint32_t& C, std::uint32_t& D,
                         const std::uint32_t* S, int i) noexcept {
  const std::uint32_t t = rotl(B * (2 * B + 1), 5);
  const std::uint32_t u = rotl(D * (2 * D + 1), 5);
  const std::uint32_t a = rotl(A ^ t, u) + S[2 * i];
  A = B;
  B = rotl(C ^ u, t) + S[2 * i + 1];
  C = D;
  D = a;
}

inline void decryptRound(std::uint32_t& A, std::uint32_t& B, std::uint32_t& C, std::uint32_t& D,
                         const std::uint32_t* S, int i) noexcept {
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

// Two blocks at once: their rounds are independent, so running them side by
// side lets the processor overlap two chains that would each wait on their
// own multiplications. p and q are the blocks' words, S and T their key
// tables, r and s their round counts.
void encryptPair(std::uint32_t* p, const std::uint32_t* S, int r, std::uint32_t* q,
                 const std::uint32_t* T, int s) noexcept {
  std::uint32_t A = p[0], B = p[1] + S[0], C = p[2], D = p[3] + S[1];
  std::uint32_t E = q[0], F = q[1] + T[0], G = q[2], H = q[3] + T[1];
  const int both = std::min(r, s);
  int i = 1;
  for (; i <= both; ++i) {
    encryptRound(A, B, C, D, S, i);
    encryptRound(E, F, G, H, T, i);
  }
  for (int k = i; k <= r; ++k) encryptRound(A, B, C, D, S, k);
  for (int k = i; k <= s; ++k) encryptRound(E, F, G, H, T, k);
  p[0] = A + S[2 * r + 2];
  p[1] = B;
  p[2] = C + S[2 * r + 3];
  p[3] = D;
  q[0] = E + T[2 * s + 2];
  q[1] = F;
  q[2] = G + T[2 * s + 3];
  q[3] = H;
}

void decryptPair(std::uint32_t* p, const std::uint32_t* S, int r, std::uint32_t* q,
                 const std::uint32_t* T, int s) noexcept {
  std::uint32_t A = p[0] - S[2 * r + 2], B = p[1], C = p[2] - S[2 * r + 3], D = p[3];
  std::uint32_t E = q[0] - T[2 * s + 2], F = q[1], G = q[2] - T[2 * s + 3], H = q[3];
  const int both = std::min(r, s);
  for (int k = r; k > both; --k) decryptRound(A, B, C, D, S, k);
  for (int k = s; k > both; --k) decryptRound(E, F, G, H, T, k);
  for (int i = both; i >= 1; --i) {
    decryptRound(A, B, C, D, S, i);
    decryptRound(E, F, G, H, T, i);
  }
  p[0] = A;
  p[1] = B - S[0];
  p[2] = C;
  p[3] = D - S[1];
  q[0] = E;
  q[1] = F - T[0];
  q[2] = G;
  q[3] = H - T[1];
}

// Transforms every 16-byte block of buf in place, in block order, drawing
// each block's round count and keys as rc6EncryptBlock and rc6DecryptBlock
// do. Blocks go two at a time. `later` is the number of blocks that the same
// operation will transform after these, which sizes the key batches.
template <bool kEncrypt>
void transformBlocks(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later) {
  std::uint32_t w[8];
  std::size_t j = 0;
  for (; j + 2 <= blocks; j += 2, buf += 2 * kBlockBytes) {
    const std::size_t ahead = (blocks - j + later) * kTypicalBlockWords;
    keys.reserve(1, ahead);
    const int r = roundsFromWord(keys.peek(0));
    const std::size_t n = static_cast<std::size_t>(2 * r + 5);
    keys.reserve(n + 1, ahead);
    const int s = roundsFromWord(keys.peek(n));
    const std::size_t m = static_cast<std::size_t>(2 * s + 5);
    keys.reserve(n + m, ahead);
    for (int i = 0; i < 8; ++i) w[i] = loadLe32(buf + 4 * i);
    if (kEncrypt) {
      encryptPair(w, keys.at(1), r, w + 4, keys.at(n + 1), s);
    } else {
      decryptPair(w, keys.at(1), r, w + 4, keys.at(n + 1), s);
    }
    for (int i = 0; i < 8; ++i) storeLe32(buf + 4 * i, w[i]);
    keys.advance(n + m);
  }
  if (j < blocks) {
    const std::size_t ahead = (1 + later) * kTypicalBlockWords;
    keys.reserve(1, ahead);
    const int r = roundsFromWord(keys.peek(0));
    keys.reserve(static_cast<std::size_t>(2 * r + 5), ahead);
    for (int i = 0; i < 4; ++i) w[i] = loadLe32(buf + 4 * i);
    if (kEncrypt) {
      rc6EncryptBlockWithKeys(w, keys.at(1), r);
    } else {
      rc6DecryptBlockWithKeys(w, keys.at(1), r);
    }
    for (int i = 0; i < 4; ++i) storeLe32(buf + 4 * i, w[i]);
    keys.advance(static_cast<std::size_t>(2 * r + 5));
  }
  secureWipe(w, sizeof w);
}

// A whole buffer under one generator.
template <bool kEncrypt>
void transformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen) {
  KeyBatch keys(gen);
  transformBlocks<kEncrypt>(buf, blocks, keys, 0);
  keys.finish();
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

void WordGenerator::refill() noexcept { refillTimes<false>(state_, nullptr, 1); }

void WordGenerator::draw(std::uint32_t* out, std::size_t n) noexcept {
  while (n != 0) {
    if (drawIndex_ == 8) {
      if (n >= 8) {
        // Whole refills go straight out; the state is then the last of them,
        // all of it handed out.
        const std::size_t whole = n / 8;
        refillTimes<true>(state_, out, whole);
        out += 8 * whole;
        n -= 8 * whole;
        continue;
      }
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
  for (int i = 1; i <= rounds; ++i) encryptRound(A, B, C, D, S, i);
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
  for (int i = rounds; i >= 1; --i) decryptRound(A, B, C, D, S, i);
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
  for (std::size_t k = 0; k < intAry.size(); ++k) intAry[k] = loadLe32(bytes.data() + 4 * k);
}

void wordsToBytes(const WordVector& intAry, ByteString& bytes) {
  assert(bytes.size() >= intAry.size() * 4);
  for (std::size_t k = 0; k < intAry.size(); ++k) storeLe32(bytes.data() + 4 * k, intAry[k]);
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

// rc6EncryptBytes and base64Encode in one pass: the padded plain text goes
// through a small buffer on the stack a few blocks at a time, each piece is
// encrypted and written out as base64 at once, so the cipher bytes of the
// whole text never need a buffer of their own. The pieces are a multiple of
// 3 bytes long, so their base64 texts join into the text of the whole.
ByteString rc6Encrypt(ByteSpan plain, ByteSpan seed) {
  checkInputs(plain, seed);
  WordGenerator gen(seed.data);
  const std::size_t pad = kBlockBytes - plain.size % kBlockBytes;
  const std::size_t total = plain.size + pad;
  ByteString text;
  text.resize(base64EncodedLength(total));
  std::uint8_t* out = text.data();
  constexpr std::size_t kPiece = 96 * kBlockBytes;  // 512 base64 groups
  std::uint8_t piece[kPiece];
  KeyBatch keys(gen);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kPiece, total - done);
    const std::size_t fromPlain = done < plain.size ? std::min(n, plain.size - done) : 0;
    if (fromPlain != 0) std::memcpy(piece, plain.data + done, fromPlain);
    std::memset(piece + fromPlain, static_cast<int>(pad), n - fromPlain);
    done += n;
    transformBlocks<true>(piece, n / kBlockBytes, keys, (total - done) / kBlockBytes);
    base64EncodeInto(piece, n, out);
    out += base64EncodedLength(n);
  }
  keys.finish();
  secureWipe(piece, sizeof piece);
  return text;
}

ByteString rc6Decrypt(ByteSpan cipherText, ByteSpan seed) {
  checkInputs(cipherText, seed);
  WordGenerator gen(seed.data);
  ByteString cipher = base64Decode(cipherText.data, cipherText.size);
  decryptInPlace(cipher, gen);
  return cipher;
}

}  // namespace tessavo
