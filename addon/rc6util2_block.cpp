// The block transform: RC6-32 rounds on one 16-byte block, with the round
// count and the round-key table drawn from the generator for every block.
#include "rc6util2.h"
#include "rc6util2_rounds.h"

namespace tessavo {
namespace {

// Draws one block's round count and key table into S; returns the count.
int drawBlockKeys(WordGenerator& gen, std::uint32_t* S) noexcept {
  const int rounds = roundsFromWord(gen.nextWord());
  gen.draw(S, static_cast<std::size_t>(2 * rounds + 4));
  return rounds;
}

}  // namespace

void rc6EncryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
  std::uint32_t A = block[0], B = block[1], C = block[2], D = block[3];
  B += S[0];
  D += S[1];
  for (int i = 1; i <= rounds; ++i) rc6::encryptRound(A, B, C, D, S, i);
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
  for (int i = rounds; i >= 1; --i) rc6::decryptRound(A, B, C, D, S, i);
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

}  // namespace tessavo
