// Rotations of a 32-bit word by the low five bits of the amount, as the
// generator and the block rounds use them.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_ROTATE_H
#define TESSAVO_RC6UTIL2_ROTATE_H

#include <cstdint>

namespace tessavo {
namespace rc6 {

inline std::uint32_t rotl(std::uint32_t x, std::uint32_t n) noexcept {
  n &= 31;
  return (x << n) | (x >> ((32 - n) & 31));
}

inline std::uint32_t rotr(std::uint32_t x, std::uint32_t n) noexcept {
  n &= 31;
  return (x >> n) | (x << ((32 - n) & 31));
}

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_ROTATE_H
