// The scalar block engine: the rounds of two blocks side by side. Inline,
// so that the buffer and text functions run it with their key batch in
// registers, as short buffers (the sealed constants) need.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_PAIRS_H
#define TESSAVO_RC6UTIL2_PAIRS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rc6util2.h"
#include "keys.h"
#include "rounds.h"

namespace tessavo {
namespace rc6 {

// Two blocks at once: their rounds are independent, so running them side by
// side lets the processor overlap two chains that would each wait on their
// own multiplications. p and q are the blocks' words, S and T their key
// tables, r and s their round counts.
inline void encryptPair(std::uint32_t* p, const std::uint32_t* S, int r, std::uint32_t* q,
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

inline void decryptPair(std::uint32_t* p, const std::uint32_t* S, int r, std::uint32_t* q,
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

// Blocks two at a time, the last one alone when their number is odd.
template <bool kEncrypt>
void transformPairs(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later) noexcept {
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
      encryptBlock(w, keys.at(1), r);
    } else {
      decryptBlock(w, keys.at(1), r);
    }
    for (int i = 0; i < 4; ++i) storeLe32(buf + 4 * i, w[i]);
    keys.advance(static_cast<std::size_t>(2 * r + 5));
  }
  secureWipe(w, sizeof w);
}

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_PAIRS_H
