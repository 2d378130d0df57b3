// Helpers shared by the core library tests.
#ifndef TESSAVO_TESTS_TEST_SUPPORT_H
#define TESSAVO_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bytes.h"
#include "json_reader.h"

namespace testsupport {

inline tessavo::ByteString bytes(std::string_view s) { return tessavo::toBytes(s); }

inline std::string text(const tessavo::ByteString& b) { return std::string(tessavo::asView(b)); }

// Lowercase hex of a byte string, for readable failure messages.
inline std::string hex(const tessavo::ByteString& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Bytes from hex text, two digits a byte.
inline tessavo::ByteString fromHex(std::string_view h) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  tessavo::ByteString out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  }
  return out;
}

// Deterministic 32-bit words for test data.
class Rng {
 public:
  explicit Rng(unsigned seed) : engine_(seed) {}
  std::uint32_t operator()() { return static_cast<std::uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

// Runs f and returns the what() text of the std::runtime_error it throws, or
// "<no exception>" when it returns normally. Any other exception type escapes
// and fails the test.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

// The known-answer file, or nullptr when it is not there.
inline const testjson::Value* cipherVectors() {
  static testjson::Value doc;
  static const bool present = testjson::parseFile(TESSAVO_VECTORS_FILE, doc);
  return present ? &doc : nullptr;
}

}  // namespace testsupport

// Skips the current test when the known-answer file is missing; otherwise
// binds `var` to the parsed document.
#define TESSAVO_REQUIRE_VECTORS(var)                                                         \
  const testjson::Value* var##Ptr = testsupport::cipherVectors();                            \
  if (var##Ptr == nullptr) {                                                                 \
    GTEST_SKIP() << "known-answer file not found: " << TESSAVO_VECTORS_FILE                  \
                 << " (set -DTESSAVO_VECTORS=<path to cipher.json>)";                        \
  }                                                                                          \
  const testjson::Value& var = *var##Ptr

#endif  // TESSAVO_TESTS_TEST_SUPPORT_H
