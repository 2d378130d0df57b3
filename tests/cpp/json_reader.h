// A small strict JSON reader for the unit tests: their known-answer file.
//
// It takes objects, arrays, strings (every escape, with \uXXXX and surrogate
// pairs turned into UTF-8; raw bytes must be well-formed UTF-8), whole numbers
// (-2^63 to 2^63-1), true, false and null. Anything else is refused with a
// ParseError that says "line L, column C: " and what went wrong.
//
// No dependency on the core or on the host: the standard library only.
#ifndef TESSAVO_TESTS_JSON_READER_H
#define TESSAVO_TESTS_JSON_READER_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo {
namespace json {

struct Value {
  enum Kind { kNull, kBool, kInt, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  long long integer = 0;
  std::string text;                // kString
  std::vector<Value> items;        // kArray; the member values for kObject
  std::vector<std::string> names;  // kObject: the member names, in order

  // The member called name of an object, or nullptr when there is none (or
  // this is not an object). Member names are unique in a document read here.
  const Value* find(std::string_view name) const;
};

// "null", "a boolean", "a number", "a string", "an array" or "an object".
const char* kindName(Value::Kind k);

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a whole document that must be one JSON object; a UTF-8 byte order
// mark in front of it is tolerated. `what` names the document in the message
// for a document that is some other value: "<what> must be one JSON object".
// Throws ParseError.
Value readObjectDocument(const std::string& text, const std::string& what);

}  // namespace json
}  // namespace tessavo

#endif  // TESSAVO_TESTS_JSON_READER_H
