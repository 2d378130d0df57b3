// The module's keyed block cipher.
//
// RC6-32 rounds without a key schedule: a WordGenerator seeded from a 32-byte
// text hands every 16-byte block its own round count (3 to 21) and round-key
// table. Buffers are padded to whole blocks (PKCS #7 style); cipher text
// travels as base64.
//
// Failures are status returns: a function that can refuse returns nullptr
// when it has written its result, else one of the texts kErrInputOrSeedNull,
// kErrSeedIllegal, kErrDecryptIllegal (and leaves its result unset). The core
// throws nothing of its own, so it builds without C++ exceptions too.
#ifndef TESSAVO_RC6UTIL2_H
#define TESSAVO_RC6UTIL2_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace tessavo {

constexpr const char* kErrInputOrSeedNull = "Input or Seed can't be null";
constexpr const char* kErrSeedIllegal = "Seed is illegal";
constexpr const char* kErrDecryptIllegal = "RC6: decrypt str is illegal";

constexpr std::size_t kSeedLength = 32;
constexpr std::size_t kBlockBytes = 16;
constexpr int kMinRounds = 3;
constexpr int kMaxRounds = 21;
constexpr std::size_t kMaxKeyWords = 2 * kMaxRounds + 4;

// Deterministic stream of 32-bit words from a 32-byte seed.
class WordGenerator {
 public:
  // seed must point at kSeedLength bytes.
  explicit WordGenerator(const std::uint8_t* seed) noexcept;
  ~WordGenerator();
  WordGenerator(const WordGenerator&) = delete;
  WordGenerator& operator=(const WordGenerator&) = delete;

  std::uint32_t nextWord() noexcept {
    if (drawIndex_ == 8) {
      refill();
      drawIndex_ = 0;
    }
    return state_[drawIndex_++];
  }

  // The next n words of the stream, in order; the same as n nextWord() calls.
  void draw(std::uint32_t* out, std::size_t n) noexcept;

  // Where the generator stands: its eight state words (x0 first) and the
  // index of the next one to hand out (8: a refill comes first). The buffer
  // cipher makes its keys ahead in batches of its own from a snapshot and
  // then restores the generator to the place where its blocks left it.
  // state has room for 8 words; whoever holds a copy wipes it.
  void snapshot(std::uint32_t* state, int& drawIndex) const noexcept {
    std::memcpy(state, state_, sizeof state_);
    drawIndex = drawIndex_;
  }
  // drawIndex from 0 to 8.
  void restore(const std::uint32_t* state, int drawIndex) noexcept {
    std::memcpy(state_, state, sizeof state_);
    drawIndex_ = drawIndex;
  }

 private:
  void refill() noexcept;

  std::uint32_t state_[8];
  int drawIndex_;
};

// Round count for a block from its first draw: 12 + (signed w) mod 10, the
// remainder taking the sign of w.
constexpr int roundsFromWord(std::uint32_t w) {
  return 12 + static_cast<std::int32_t>(w) % 10;
}

// One block as words A, B, C, D; draws 2r + 5 words from gen.
void rc6EncryptBlock(std::uint32_t* block, WordGenerator& gen) noexcept;
void rc6DecryptBlock(std::uint32_t* block, WordGenerator& gen) noexcept;

// Same transforms with a given round count and key table S[0 .. 2r + 3].
void rc6EncryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept;
void rc6DecryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept;

// Little-endian packing. intAry keeps its size n; bytes must hold 4n bytes.
void bytesToWords(const ByteString& bytes, WordVector& intAry);
void wordsToBytes(const WordVector& intAry, ByteString& bytes);

// Padded encryption of a whole buffer; never fails.
ByteString rc6EncryptBytes(ByteSpan plain, WordGenerator& gen);
// Decryption and padding check into `plain`; refuses with kErrDecryptIllegal.
[[nodiscard]] const char* rc6DecryptBytes(ByteSpan cipher, WordGenerator& gen, ByteString& plain);

// How the buffer functions run the rounds. kAuto, what they all use: vector
// lanes (several blocks at once) where this processor has them and the
// buffer is long enough to fill them, else scalar rounds two blocks at a
// time. Every engine gives the same bytes and leaves the generator in the
// same place.
enum class BlockEngine { kAuto, kScalar, kLanes };

// Whether kLanes runs on vector lanes on this processor (if not, it runs the
// scalar rounds).
bool blockLanesAvailable() noexcept;

// The engine that runs the rounds of an operation of `blocks` blocks in all
// when `asked` is asked for: kScalar or kLanes, never kAuto. The buffer and
// text functions choose by it.
BlockEngine blockEngineFor(std::size_t blocks, BlockEngine asked = BlockEngine::kAuto) noexcept;

// Encrypts (or decrypts) `blocks` whole 16-byte blocks of buf in place, with
// no padding, drawing every block's keys from gen in block order: what the
// buffer functions do between their padding steps. For tests and
// benchmarks that compare the engines.
void rc6TransformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen, bool encrypt,
                        BlockEngine engine) noexcept;

// Text front-ends: base64 cipher text in and out.
[[nodiscard]] const char* rc6Encrypt(ByteSpan plain, ByteSpan seed, ByteString& cipherText);
[[nodiscard]] const char* rc6Decrypt(ByteSpan cipherText, ByteSpan seed, ByteString& plain);

}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_H
