#include "bytes.h"

#include <cstring>

namespace tessavo {

void secureWipe(void* p, std::size_t n) noexcept {
  if (n == 0) return;
  std::memset(p, 0, n);
  // Tell the optimiser the zeroed memory is read, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace tessavo
