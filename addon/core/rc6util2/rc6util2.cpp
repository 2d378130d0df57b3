// The cipher's front-ends: the packing of bytes into words, the padded
// buffer functions and the base64 text functions, and the choice of block
// engine that they all run the rounds through.
//
// The cipher's other files: generator.cpp (the seeded word
// generator), block.cpp (one block), pairs.h and
// lanes.cpp (the block engines over a key batch, keys.h).
#include "rc6util2.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "base64.h"
#include "engines.h"

namespace tessavo {
namespace {

void transformBlocks(std::uint8_t* buf, std::size_t blocks, rc6::KeyBatch& keys, std::size_t later, bool encrypt,
                     BlockEngine engine = BlockEngine::kAuto) noexcept {
  if (blockEngineFor(blocks + later, engine) == BlockEngine::kLanes) {
    rc6::transformLanes(buf, blocks, keys, later, encrypt);
  } else if (encrypt) {
    rc6::transformPairs<true>(buf, blocks, keys, later);
  } else {
    rc6::transformPairs<false>(buf, blocks, keys, later);
  }
}

// A whole buffer under one generator.
void transformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen, bool encrypt,
                     BlockEngine engine = BlockEngine::kAuto) noexcept {
  rc6::KeyBatch keys(gen);
  transformBlocks(buf, blocks, keys, 0, encrypt, engine);
  keys.finish();
}

const char* checkInputs(ByteSpan input, ByteSpan seed) noexcept {
  if (input.empty() || seed.empty()) return kErrInputOrSeedNull;
  if (seed.size != kSeedLength) return kErrSeedIllegal;
  return nullptr;
}

// Decrypts whole blocks in place, checks the padding and strips it. An empty
// buffer holds no block and no padding byte: it is refused like any other
// length that is not whole blocks.
const char* decryptInPlace(ByteString& buf, WordGenerator& gen) {
  const std::size_t len = buf.size();
  if (len == 0 || len % kBlockBytes != 0) return kErrDecryptIllegal;
  transformBlocks(buf.data(), len / kBlockBytes, gen, false);
  const std::uint8_t v = buf[len - 1];
  if (v > kBlockBytes) return kErrDecryptIllegal;
  for (std::size_t i = len - v; i < len; ++i) {
    if (buf[i] != v) return kErrDecryptIllegal;
  }
  buf.resize(len - v);
  return nullptr;
}

}  // namespace

bool blockLanesAvailable() noexcept { return rc6::lanesOnThisProcessor(); }

BlockEngine blockEngineFor(std::size_t blocks, BlockEngine asked) noexcept {
  const bool lanes = asked == BlockEngine::kLanes ||
                     (asked == BlockEngine::kAuto && blocks >= rc6::kFewestLaneBlocks);
  return lanes && rc6::lanesOnThisProcessor() ? BlockEngine::kLanes : BlockEngine::kScalar;
}

void rc6TransformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen, bool encrypt,
                        BlockEngine engine) noexcept {
  transformBlocks(buf, blocks, gen, encrypt, engine);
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
  transformBlocks(buf.data(), buf.size() / kBlockBytes, gen, true);
  return buf;
}

const char* rc6DecryptBytes(ByteSpan cipher, WordGenerator& gen, ByteString& plain) {
  // Checked before the copy so that a refused length draws nothing.
  if (cipher.size == 0 || cipher.size % kBlockBytes != 0) return kErrDecryptIllegal;
  ByteString buf(cipher.data, cipher.data + cipher.size);
  if (const char* refused = decryptInPlace(buf, gen)) return refused;
  plain = std::move(buf);
  return nullptr;
}

// rc6EncryptBytes and base64Encode in one pass: the padded plain text goes
// through a small buffer on the stack a few blocks at a time, each piece is
// encrypted and written out as base64 at once, so the cipher bytes of the
// whole text never need a buffer of their own. The pieces are a multiple of
// 3 bytes long, so their base64 texts join into the text of the whole.
const char* rc6Encrypt(ByteSpan plain, ByteSpan seed, ByteString& cipherText) {
  if (const char* refused = checkInputs(plain, seed)) return refused;
  WordGenerator gen(seed.data);
  const std::size_t pad = kBlockBytes - plain.size % kBlockBytes;
  const std::size_t total = plain.size + pad;
  ByteString text;
  text.resize(base64EncodedLength(total));
  std::uint8_t* out = text.data();
  constexpr std::size_t kPiece = 96 * kBlockBytes;  // 512 base64 groups
  std::uint8_t piece[kPiece];
  rc6::KeyBatch keys(gen);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kPiece, total - done);
    const std::size_t fromPlain = done < plain.size ? std::min(n, plain.size - done) : 0;
    if (fromPlain != 0) std::memcpy(piece, plain.data + done, fromPlain);
    std::memset(piece + fromPlain, static_cast<int>(pad), n - fromPlain);
    done += n;
    transformBlocks(piece, n / kBlockBytes, keys, (total - done) / kBlockBytes, true);
    base64EncodeInto(piece, n, out);
    out += base64EncodedLength(n);
  }
  keys.finish();
  secureWipe(piece, sizeof piece);
  cipherText = std::move(text);
  return nullptr;
}

const char* rc6Decrypt(ByteSpan cipherText, ByteSpan seed, ByteString& plain) {
  if (const char* refused = checkInputs(cipherText, seed)) return refused;
  WordGenerator gen(seed.data);
  ByteString cipher = base64Decode(cipherText.data, cipherText.size);
  if (const char* refused = decryptInPlace(cipher, gen)) return refused;
  plain = std::move(cipher);
  return nullptr;
}

}  // namespace tessavo
