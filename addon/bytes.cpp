// memset_s is declared only when this is set before the first C header.
#define __STDC_WANT_LIB_EXT1__ 1

#include "bytes.h"

#include <atomic>
#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <intrin.h>
#endif

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__APPLE__) || defined(__STDC_LIB_EXT1__) || defined(__OpenBSD__) || \
    defined(__FreeBSD__) || defined(__DragonFly__)
#include <string.h>
#endif

namespace tessavo {

// The platform's own wipe where it has one. glibc's explicit_bzero is left
// out on purpose: it needs glibc 2.25, and the Linux module is meant to load
// on systems older than that; the compiler barrier below does the same job.
void secureWipe(void* p, std::size_t n) noexcept {
#ifdef TESSAVO_TEST_CONTROL_NO_WIPES
  // The test control build: every wipe is gone, so the memory test can show
  // that it sees what a missing wipe leaves behind.
  (void)p;
  (void)n;
#else
  if (n == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(p, n);
#elif defined(__APPLE__) || defined(__STDC_LIB_EXT1__)
  memset_s(p, n, 0, n);
#elif defined(__OpenBSD__) || defined(__FreeBSD__) || defined(__DragonFly__)
  explicit_bzero(p, n);
#elif defined(__GNUC__) || defined(__clang__)
  std::memset(p, 0, n);
  // Tell the optimiser the zeroed memory is read, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  // Stores through a volatile pointer are observable behaviour and may not be
  // dropped.
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (n-- != 0) *q++ = 0;
#endif
#endif  // TESSAVO_TEST_CONTROL_NO_WIPES
}

namespace {

constexpr unsigned kKnown = 1, kSsse3 = 2, kAvx2 = 4;

unsigned askProcessor() noexcept {
  unsigned has = kKnown;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) has |= kSsse3;
  if (__builtin_cpu_supports("avx2")) has |= kAvx2;
#elif defined(_MSC_VER) && defined(_M_X64)
  int info[4];
  __cpuid(info, 1);
  if ((info[2] & (1 << 9)) != 0) has |= kSsse3;
#endif
  return has;
}

// 0 until the first question, then the answer with kKnown set. Every thread
// that finds 0 asks the processor and stores the same answer, so no lock is
// needed.
std::atomic<unsigned> processorState{0};

unsigned processorFeatures() noexcept {
  unsigned state = processorState.load(std::memory_order_relaxed);
  if (state == 0) {
    state = askProcessor();
    processorState.store(state, std::memory_order_relaxed);
  }
  return state;
}

}  // namespace

bool processorHasSsse3() noexcept { return (processorFeatures() & kSsse3) != 0; }
bool processorHasAvx2() noexcept { return (processorFeatures() & kAvx2) != 0; }

}  // namespace tessavo
