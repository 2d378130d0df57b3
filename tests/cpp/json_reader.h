// A small reader for the known-answer files: objects, arrays, strings (with
// \u escapes, surrogate pairs included), numbers, true, false and null.
// Strings come back as their UTF-8 bytes.
#ifndef TESSAVO_TESTS_JSON_READER_H
#define TESSAVO_TESTS_JSON_READER_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testjson {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // Accessors throw std::runtime_error on a kind or key mismatch, so a file of
  // an unexpected shape fails the test instead of reading garbage.
  const Value& operator[](const std::string& key) const;
  const std::vector<Value>& array() const;
  const std::string& string() const;
  std::uint32_t u32() const;
  int integer() const;
};

// Parses a whole document; throws std::runtime_error with the offset on error.
Value parse(const std::string& document);

// Reads and parses a file; returns false when the file cannot be opened.
bool parseFile(const std::string& path, Value& out);

}  // namespace testjson

#endif  // TESSAVO_TESTS_JSON_READER_H
