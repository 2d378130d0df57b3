// Helpers shared by the core library tests.
#ifndef TESSAVO_TESTS_TEST_SUPPORT_H
#define TESSAVO_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "known_answers.h"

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

// A JSON value of the known-answer file, as tests/cpp/known_answers.js
// writes it for the build (the file is read by the package's JSON reader).
struct JsonValue {
  enum Kind { kNull, kBool, kInt, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  long long integer = 0;
  std::string text;                // kString
  std::vector<JsonValue> items;    // kArray; the member values for kObject
  std::vector<std::string> names;  // kObject: the member names, in order

  static JsonValue ofNull() { return JsonValue{}; }
  static JsonValue ofBool(bool b) {
    JsonValue v;
    v.kind = kBool;
    v.boolean = b;
    return v;
  }
  static JsonValue ofInt(long long n) {
    JsonValue v;
    v.kind = kInt;
    v.integer = n;
    return v;
  }
  static JsonValue ofText(std::string t) {
    JsonValue v;
    v.kind = kString;
    v.text = std::move(t);
    return v;
  }
  static JsonValue ofArray(std::vector<JsonValue> items) {
    JsonValue v;
    v.kind = kArray;
    v.items = std::move(items);
    return v;
  }
  static JsonValue ofObject(std::vector<std::pair<std::string, JsonValue>> members) {
    JsonValue v;
    v.kind = kObject;
    for (auto& m : members) {
      v.names.push_back(std::move(m.first));
      v.items.push_back(std::move(m.second));
    }
    return v;
  }

  // The member called name of an object, or nullptr.
  const JsonValue* find(std::string_view name) const {
    if (kind != kObject) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return &items[i];
    }
    return nullptr;
  }
};

inline const char* kindName(JsonValue::Kind k) {
  static const char* const names[] = {"null", "a boolean", "a number", "a string", "an array", "an object"};
  return names[k];
}

// A view of a JSON value with accessors that throw std::runtime_error on a
// kind or key mismatch, so a known-answer file of an unexpected shape fails
// the test instead of reading garbage. The value it looks at must outlive it.
class Json {
 public:
  explicit Json(const JsonValue& v) : v_(&v) {}

  Json operator[](const std::string& key) const {
    if (v_->kind != JsonValue::kObject) mismatch("an object (looking up " + key + ")");
    const JsonValue* member = v_->find(key);
    if (member == nullptr) throw std::runtime_error("json: missing member " + key);
    return Json(*member);
  }

  std::vector<Json> array() const {
    if (v_->kind != JsonValue::kArray) mismatch("an array");
    return std::vector<Json>(v_->items.begin(), v_->items.end());
  }

  const std::string& string() const {
    if (v_->kind != JsonValue::kString) mismatch("a string");
    return v_->text;
  }

  std::uint32_t u32() const {
    if (v_->kind != JsonValue::kInt || v_->integer < 0 || v_->integer > 4294967295LL) {
      mismatch("an unsigned 32-bit number");
    }
    return static_cast<std::uint32_t>(v_->integer);
  }

  int integer() const {
    if (v_->kind != JsonValue::kInt || v_->integer < -2147483647LL || v_->integer > 2147483647LL) {
      mismatch("a 32-bit integer");
    }
    return static_cast<int>(v_->integer);
  }

 private:
  [[noreturn]] void mismatch(const std::string& wanted) const {
    throw std::runtime_error("json: expected " + wanted + ", got " + kindName(v_->kind));
  }

  const JsonValue* v_;
};

// The known-answer file's document, compiled into the tests.
inline const JsonValue& cipherVectors() {
  static const JsonValue doc = TESSAVO_KNOWN_ANSWERS(JsonValue);
  return doc;
}

}  // namespace testsupport

// Binds `var` to a testsupport::Json view of the known-answer file.
#define TESSAVO_REQUIRE_VECTORS(var) const testsupport::Json var(testsupport::cipherVectors())

#endif  // TESSAVO_TESTS_TEST_SUPPORT_H
