#include "bytes.h"

#include <cstring>

namespace tessavo {

void secureWipe(void* p, std::size_t n) noexcept {
#ifdef TESSAVO_TEST_CONTROL_NO_WIPES
  // The test control build: every wipe is gone, so the memory test can show
  // that it sees what a missing wipe leaves behind.
  (void)p;
  (void)n;
#else
  if (n == 0) return;
  std::memset(p, 0, n);
  // Tell the optimiser the zeroed memory is read, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

}  // namespace tessavo
