// The block transform: RC6-32 rounds on one 16-byte block, with the round
// count and the round-key table drawn from the generator for every block.
#include "rc6util2.h"
#include "rounds.h"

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
  rc6::encryptBlock(block, S, rounds);
}

void rc6DecryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
  rc6::decryptBlock(block, S, rounds);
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
