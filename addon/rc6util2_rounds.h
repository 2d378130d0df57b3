// One round of RC6-32 each way, shared by the single-block transform and the
// scalar pair engine.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_ROUNDS_H
#define TESSAVO_RC6UTIL2_ROUNDS_H

#include <cstdint>

#include "rc6util2_rotate.h"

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

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_ROUNDS_H
