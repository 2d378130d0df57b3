// RC6-32 rounds each way, and one whole block with its round-key table:
// shared by the single-block transform and the scalar pair engine.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_ROUNDS_H
#define TESSAVO_RC6UTIL2_ROUNDS_H

#include <cstdint>

#include "rotate.h"

namespace tessavo {
namespace rc6 {

// B * (2B + 1) is written as B + 2 * (B * B), the same value: the multiply
// then comes first, and the add after it folds into one short address
// computation, a cycle less on the rounds' dependent chain than the other
// order.
inline void encryptRound(std::uint32_t& A, std::uint32_t& B, std::uint32_t& C, std::uint32_t& D,
                         const std::uint32_t* S, int i) noexcept {
  const std::uint32_t t = rotl(B + 2 * (B * B), 5);
  const std::uint32_t u = rotl(D + 2 * (D * D), 5);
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
  const std::uint32_t u = rotl(D + 2 * (D * D), 5);
  const std::uint32_t t = rotl(B + 2 * (B * B), 5);
  C = rotr(C - S[2 * i + 1], t) ^ u;
  A = rotr(A - S[2 * i], u) ^ t;
}

// One block, words A, B, C, D, with its round count and key table
// S[0 .. 2r + 3].
inline void encryptBlock(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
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

inline void decryptBlock(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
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

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_ROUNDS_H
