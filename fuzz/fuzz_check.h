// Helpers shared by the fuzz targets: a failed property aborts the run with a
// message, and a plain reference codec to hold the module's one against.
#ifndef TESSAVO_FUZZ_CHECK_H
#define TESSAVO_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzzref {

using Bytes = std::vector<std::uint8_t>;

// Value of one alphabet character, or -1 for anything that ends the decoding.
inline int value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient decoding: the longest leading run of alphabet characters, four
// characters to three bytes, a last group of k characters to k - 1 bytes.
inline Bytes decode(const std::uint8_t* text, std::size_t length) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int v = value(text[i]);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

inline Bytes encode(const std::uint8_t* data, std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(alphabet[(v >> (6 * k)) & 63]));
  }
  if (length - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(static_cast<std::uint8_t>(alphabet[v >> 18]));
    out.push_back(static_cast<std::uint8_t>(alphabet[(v >> 12) & 63]));
    out.push_back('=');
    out.push_back('=');
  } else if (length - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(static_cast<std::uint8_t>(alphabet[v >> 18]));
    out.push_back(static_cast<std::uint8_t>(alphabet[(v >> 12) & 63]));
    out.push_back(static_cast<std::uint8_t>(alphabet[(v >> 6) & 63]));
    out.push_back('=');
  }
  return out;
}

template <class A, class B>
bool same(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace fuzzref

#endif  // TESSAVO_FUZZ_CHECK_H
