// Helpers shared by the core library tests.
#ifndef TESSAVO_TESTS_TEST_SUPPORT_H
#define TESSAVO_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The core refuses by status return (nullptr, or the message of its
// refusal). This runs core function f with args and a result to fill, and
// gives back that result, or throws the refusal as a std::runtime_error, so
// that errorOf reads it.
template <class F, class... Args>
tessavo::ByteString resultOf(F f, Args&&... args) {
  tessavo::ByteString out;
  if (const char* refused = f(std::forward<Args>(args)..., out)) throw std::runtime_error(refused);
  return out;
}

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

// A view of a value read by the shared JSON reader with accessors that throw
// std::runtime_error on a kind or key mismatch, so a known-answer file of an
// unexpected shape fails the test instead of reading garbage. The value it
// looks at must outlive it.
class Json {
 public:
  explicit Json(const tessavo::json::Value& v) : v_(&v) {}

  Json operator[](const std::string& key) const {
    if (v_->kind != tessavo::json::Value::kObject) mismatch("an object (looking up " + key + ")");
    const tessavo::json::Value* member = v_->find(key);
    if (member == nullptr) throw std::runtime_error("json: missing member " + key);
    return Json(*member);
  }

  std::vector<Json> array() const {
    if (v_->kind != tessavo::json::Value::kArray) mismatch("an array");
    return std::vector<Json>(v_->items.begin(), v_->items.end());
  }

  const std::string& string() const {
    if (v_->kind != tessavo::json::Value::kString) mismatch("a string");
    return v_->text;
  }

  std::uint32_t u32() const {
    if (v_->kind != tessavo::json::Value::kInt || v_->integer < 0 || v_->integer > 4294967295LL) {
      mismatch("an unsigned 32-bit number");
    }
    return static_cast<std::uint32_t>(v_->integer);
  }

  int integer() const {
    if (v_->kind != tessavo::json::Value::kInt || v_->integer < -2147483647LL ||
        v_->integer > 2147483647LL) {
      mismatch("a 32-bit integer");
    }
    return static_cast<int>(v_->integer);
  }

 private:
  [[noreturn]] void mismatch(const std::string& wanted) const {
    throw std::runtime_error("json: expected " + wanted + ", got " +
                             tessavo::json::kindName(v_->kind));
  }

  const tessavo::json::Value* v_;
};

// The known-answer file read by the shared JSON reader, or nullptr when it is
// not there. A file that is there but malformed throws the reader's error.
inline const tessavo::json::Value* cipherVectors() {
  static const std::optional<tessavo::json::Value> doc = []() -> std::optional<tessavo::json::Value> {
    std::ifstream in(TESSAVO_VECTORS_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return tessavo::json::readObjectDocument(text.str(), "the known-answer file");
  }();
  return doc ? &*doc : nullptr;
}

}  // namespace testsupport

// Fails the current test when the known-answer file is missing; otherwise
// binds `var` to a testsupport::Json view of the parsed document.
#define TESSAVO_REQUIRE_VECTORS(var)                                                         \
  const tessavo::json::Value* var##Ptr = testsupport::cipherVectors();                       \
  if (var##Ptr == nullptr) {                                                                 \
    GTEST_FAIL() << "known-answer file not found: " << TESSAVO_VECTORS_FILE                  \
                 << " (set -DTESSAVO_VECTORS=<path to cipher.json>)";                        \
  }                                                                                          \
  const testsupport::Json var(*var##Ptr)

#endif  // TESSAVO_TESTS_TEST_SUPPORT_H
