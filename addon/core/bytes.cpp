// memset_s is declared only when this is set before the first C header.
#define __STDC_WANT_LIB_EXT1__ 1

#include "bytes.h"

#include <atomic>
#include <cstring>

// The processor is asked with CPUID and XGETBV themselves, through the
// compiler's header for CPUID, so nothing is needed from the compiler's
// runtime library (GCC's __builtin_cpu_supports needs libgcc's __cpu_model,
// which not every toolchain links in).
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TESSAVO_CPUID_GNU 1
#include <cpuid.h>
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#define TESSAVO_CPUID_MSVC 1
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
constexpr std::uint32_t kSsse3Bit = 1u << 9, kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2Bit = 1u << 5;
constexpr std::uint64_t kSseAndAvxStates = 0x6;

#if defined(TESSAVO_CPUID_GNU) || defined(TESSAVO_CPUID_MSVC)

struct CpuidWords {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// CPUID leaf `leaf`, sub-leaf `sub`; all zero for a leaf above the largest
// this processor has.
CpuidWords cpuid(unsigned leaf, unsigned sub) noexcept {
  CpuidWords w;
#if defined(TESSAVO_CPUID_GNU)
  if (static_cast<unsigned>(__get_cpuid_max(leaf & 0x80000000u, nullptr)) < leaf) return w;
  __cpuid_count(leaf, sub, w.eax, w.ebx, w.ecx, w.edx);
#else
  int info[4];
  __cpuid(info, static_cast<int>(leaf & 0x80000000u));
  if (static_cast<unsigned>(info[0]) < leaf) return w;
  __cpuidex(info, static_cast<int>(leaf), static_cast<int>(sub));
  w.eax = static_cast<unsigned>(info[0]);
  w.ebx = static_cast<unsigned>(info[1]);
  w.ecx = static_cast<unsigned>(info[2]);
  w.edx = static_cast<unsigned>(info[3]);
#endif
  return w;
}

// XCR0, the register states the system saves and restores on a switch of
// threads. Only asked where CPUID says the system has enabled XGETBV.
unsigned long long enabledStates() noexcept {
#if defined(TESSAVO_CPUID_GNU)
  unsigned lo = 0, hi = 0;
  // XGETBV by its bytes, for assemblers that do not know the name.
  __asm__ __volatile__(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
#else
  return _xgetbv(0);
#endif
}

unsigned askProcessor() noexcept {
  ProcessorRegisters r;
  r.leaf1Ecx = cpuid(1, 0).ecx;
  r.leaf7Ebx = cpuid(7, 0).ebx;
  if ((r.leaf1Ecx & kOsxsave) != 0) r.xcr0 = enabledStates();
  unsigned has = kKnown;
  if (registersAllowSsse3(r)) has |= kSsse3;
  if (registersAllowAvx2(r)) has |= kAvx2;
  return has;
}

#else

unsigned askProcessor() noexcept { return kKnown; }

#endif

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

bool registersAllowSsse3(const ProcessorRegisters& r) noexcept { return (r.leaf1Ecx & kSsse3Bit) != 0; }

bool registersAllowAvx2(const ProcessorRegisters& r) noexcept {
  const bool osxsave = (r.leaf1Ecx & kOsxsave) != 0;
  const bool avx = (r.leaf1Ecx & kAvx) != 0;
  return osxsave && avx && (r.xcr0 & kSseAndAvxStates) == kSseAndAvxStates && (r.leaf7Ebx & kAvx2Bit) != 0;
}

bool processorHasSsse3() noexcept { return (processorFeatures() & kSsse3) != 0; }
bool processorHasAvx2() noexcept { return (processorFeatures() & kAvx2) != 0; }

}  // namespace tessavo
