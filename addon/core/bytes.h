// Byte strings and word vectors for every text the module handles.
//
// Both types draw their storage from WipingAllocator, which overwrites a block
// with zeros before it goes back to the heap. Unsealed constants, seeds,
// generator state and round keys all live in these types, so no plain value
// survives the call that produced it, on any path out of that call.
//
// The allocator also default-initialises on resize(), so growing a buffer that
// is about to be overwritten costs no zero-fill.
#ifndef TESSAVO_BYTES_H
#define TESSAVO_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessavo {

// Overwrites n bytes at p with zeros in a way the optimiser may not drop.
void secureWipe(void* p, std::size_t n) noexcept;

// Vector instructions of this processor, asked once (CPUID and XGETBV), at
// the first question from any thread. Both are false on processors other
// than x86; AVX2 counts only where the system saves its registers. Whether
// the core has code that uses them is the callers' matter: the base64 vector
// code is built for x86-64, the cipher's lanes for x86-64 with GCC or Clang.
bool processorHasSsse3() noexcept;
bool processorHasAvx2() noexcept;

// The processor's answers that decide the vector instructions: CPUID leaf 1
// ECX, leaf 7 (sub-leaf 0) EBX, and XCR0 as XGETBV gives it (0 where leaf 1
// does not set OSXSAVE: XGETBV may not be run then).
struct ProcessorRegisters {
  std::uint32_t leaf1Ecx = 0;
  std::uint32_t leaf7Ebx = 0;
  std::uint64_t xcr0 = 0;
};

// Whether those answers allow SSSE3 and AVX2, with nothing asked of the
// processor: the decision alone, so that every combination can be tested.
// AVX2 needs its instructions (leaf 7 EBX bit 5), AVX (leaf 1 ECX bit 28),
// and a system that saves the SSE and AVX registers on a thread switch (XCR0
// bits 1 and 2), which it says only by enabling XGETBV (OSXSAVE, leaf 1 ECX
// bit 27): without OSXSAVE the XCR0 given counts for nothing.
bool registersAllowSsse3(const ProcessorRegisters& r) noexcept;
bool registersAllowAvx2(const ProcessorRegisters& r) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  // Default-initialise instead of value-initialise: resize() leaves new
  // trivially constructible elements unset.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const WipingAllocator<U>&) const noexcept { return false; }
};

using ByteString = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using WordVector = std::vector<std::uint32_t, WipingAllocator<std::uint32_t>>;

// TESSAVO_LITTLE_ENDIAN is 1 where the target stores words least significant
// byte first and the compiler says so: GCC and Clang through __BYTE_ORDER__,
// MSVC, which has no such macro, through its target macros (every target it
// builds for is little-endian). Elsewhere the portable byte-wise code runs.
#if (defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
     __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ||                 \
    (defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64) || defined(_M_ARM) || defined(_M_ARM64)))
#define TESSAVO_LITTLE_ENDIAN 1
#else
#define TESSAVO_LITTLE_ENDIAN 0
#endif

// Little-endian words: bytes p[0..3], the first the least significant.
inline std::uint32_t loadLe32(const std::uint8_t* p) noexcept {
#if TESSAVO_LITTLE_ENDIAN
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
#else
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
#endif
}

inline void storeLe32(std::uint8_t* p, std::uint32_t v) noexcept {
#if TESSAVO_LITTLE_ENDIAN
  std::memcpy(p, &v, 4);
#else
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
#endif
}

// A read-only view of bytes owned elsewhere; a ByteString converts to it.
struct ByteSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  ByteSpan() noexcept = default;
  ByteSpan(const std::uint8_t* d, std::size_t n) noexcept : data(d), size(n) {}
  ByteSpan(const ByteString& b) noexcept : data(b.data()), size(b.size()) {}  // NOLINT(google-explicit-constructor)
  ByteSpan(std::string_view s) noexcept  // NOLINT(google-explicit-constructor)
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  bool empty() const noexcept { return size == 0; }
};

inline ByteString toBytes(std::string_view s) {
  return ByteString(s.begin(), s.end());
}

inline std::string_view asView(const ByteString& b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline void append(ByteString& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

inline void append(ByteString& out, const ByteString& s) {
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace tessavo

#endif  // TESSAVO_BYTES_H
