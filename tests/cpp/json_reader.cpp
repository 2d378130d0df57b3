// The strict JSON reader of the unit tests; see
// json_reader.h for what it takes.

#include "json_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessavo {
namespace json {

const Value* Value::find(std::string_view name) const {
  if (kind != kObject) return nullptr;
  for (std::size_t i = 0; i < names.size() && i < items.size(); ++i) {
    if (names[i] == name) return &items[i];
  }
  return nullptr;
}

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::kNull: return "null";
    case Value::kBool: return "a boolean";
    case Value::kInt: return "a number";
    case Value::kString: return "a string";
    case Value::kArray: return "an array";
    case Value::kObject: return "an object";
  }
  return "a value";
}

namespace {

class JsonReader {
 public:
  explicit JsonReader(const std::string& in) : in_(in) {}

  Value document(const std::string& what) {
    // A UTF-8 byte order mark in front of the text is tolerated.
    if (in_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    skipSpace();
    if (atEnd()) fail("the file is empty, expected an object");
    if (peek() != '{') fail(what + " must be one JSON object");
    Value v = value(0);
    skipSpace();
    if (!atEnd()) fail("unexpected text after the closing '}'");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 32;

  bool atEnd() const { return pos_ >= in_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }

  [[noreturn]] void fail(const std::string& what) const { failAt(pos_, what); }

  [[noreturn]] void failAt(std::size_t at, const std::string& what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < at && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    std::ostringstream os;
    os << "line " << line << ", column " << col << ": " << what;
    throw ParseError(os.str());
  }

  // What was found, without showing the file's own text (a settings file
  // holds secrets): JSON's punctuation as it is, anything else by its kind.
  static std::string describe(unsigned char c) {
    if (std::strchr("{}[]:,\"", c) != nullptr && c != 0) return std::string("'") + static_cast<char>(c) + "'";
    if (c < 0x20 || c == 0x7F) return "a control character";
    if (c >= 0x80) return "a character beyond ASCII";
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return "a letter or digit";
    return "another character";
  }

  void skipSpace() {
    while (!atEnd()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void expect(char c) {
    if (atEnd()) fail(std::string("unexpected end of file, expected '") + c + "'");
    if (in_[pos_] != c) fail(std::string("expected '") + c + "', found " + describe(peek()));
    ++pos_;
  }

  Value value(int depth) {
    if (depth > kMaxDepth) fail("values are nested too deeply");
    skipSpace();
    if (atEnd()) fail("unexpected end of file, expected a value");
    const unsigned char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      Value v;
      v.kind = Value::kString;
      v.text = string();
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true", Value::kBool, true);
    if (c == 'f') return literal("false", Value::kBool, false);
    if (c == 'n') return literal("null", Value::kNull, false);
    fail("expected a value, found " + describe(c));
  }

  Value literal(const char* word, Value::Kind kind, bool b) {
    const std::size_t n = std::strlen(word);
    if (in_.compare(pos_, n, word) != 0) fail("expected a value, found " + describe(peek()));
    pos_ += n;
    Value v;
    v.kind = kind;
    v.boolean = b;
    return v;
  }

  Value object(int depth) {
    Value v;
    v.kind = Value::kObject;
    expect('{');
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skipSpace();
      if (atEnd()) fail("unexpected end of file, expected a member name");
      if (peek() != '"') {
        const std::string found = describe(peek());
        fail("expected a member name in double quotes, found " + found +
             (found == "a letter or digit" ? ": its opening double quote is missing" : ""));
      }
      const std::size_t nameAt = pos_;
      std::string name = string();
      if (std::find(v.names.begin(), v.names.end(), name) != v.names.end()) {
        failAt(nameAt, "duplicate key \"" + name + "\"");
      }
      skipSpace();
      expect(':');
      v.items.push_back(value(depth + 1));
      v.names.push_back(std::move(name));
      skipSpace();
      if (atEnd()) fail("unexpected end of file, expected ',' or '}'");
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        if (!atEnd() && peek() == '}') fail("trailing comma before '}'");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return v;
      }
      fail("expected ',' or '}', found " + describe(peek()));
    }
  }

  Value array(int depth) {
    Value v;
    v.kind = Value::kArray;
    expect('[');
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      v.items.push_back(value(depth + 1));
      skipSpace();
      if (atEnd()) fail("unexpected end of file, expected ',' or ']'");
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        if (!atEnd() && peek() == ']') fail("trailing comma before ']'");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return v;
      }
      fail("expected ',' or ']', found " + describe(peek()));
    }
  }

  Value number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (atEnd() || peek() < '0' || peek() > '9') fail("expected a digit");
    if (peek() == '0' && pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
      fail("numbers must not have leading zeros");
    }
    // Magnitudes up to 2^63 are gathered unsigned, then range-checked.
    unsigned long long mag = 0;
    constexpr unsigned long long kLimit = 9223372036854775808ULL;  // 2^63
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      const unsigned d = static_cast<unsigned>(peek() - '0');
      if (mag > (kLimit - d) / 10) failAt(start, "number out of range");
      mag = mag * 10 + d;
      ++pos_;
    }
    if (!atEnd() && (peek() == '.' || peek() == 'e' || peek() == 'E')) {
      failAt(start, "only whole numbers are allowed");
    }
    if (!negative && mag == kLimit) failAt(start, "number out of range");
    Value v;
    v.kind = Value::kInt;
    v.integer = negative ? (mag == kLimit ? INT64_MIN : -static_cast<long long>(mag))
                         : static_cast<long long>(mag);
    return v;
  }

  unsigned hex4() {
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) fail("unexpected end of file in a \\u escape");
      const unsigned char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10u;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10u;
      } else {
        fail("a \\u escape needs four hex digits, found " + describe(c));
      }
      u = u * 16 + d;
      ++pos_;
    }
    return u;
  }

  static void putUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Copies one raw UTF-8 sequence, refusing overlong forms, surrogates and
  // code points past U+10FFFF.
  void rawUtf8(std::string& out) {
    const std::size_t at = pos_;
    const unsigned char c = peek();
    int extra;
    unsigned cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1Fu, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0Fu, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07u, min = 0x10000;
    } else {
      fail("invalid UTF-8 in a string");
    }
    if (pos_ + static_cast<std::size_t>(extra) >= in_.size()) fail("invalid UTF-8 in a string");
    for (int i = 1; i <= extra; ++i) {
      const unsigned char t = static_cast<unsigned char>(in_[pos_ + static_cast<std::size_t>(i)]);
      if ((t & 0xC0) != 0x80) fail("invalid UTF-8 in a string");
      cp = (cp << 6) | (t & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail("invalid UTF-8 in a string");
    }
    pos_ += static_cast<std::size_t>(extra) + 1;
    out.append(in_, at, pos_ - at);
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (atEnd()) fail("unexpected end of file inside a string: its closing double quote is missing");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r') fail("a line break inside a string: its closing double quote is missing");
      if (c < 0x20) fail("a control character inside a string; use an escape");
      if (c >= 0x80) {
        rawUtf8(out);
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t escAt = pos_;
      ++pos_;
      if (atEnd()) fail("unexpected end of file in an escape");
      const char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) failAt(escAt, "lone low surrogate in a \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.compare(pos_, 2, "\\u") != 0) {
              failAt(escAt, "high surrogate in a \\u escape without its low surrogate");
            }
            pos_ += 2;
            const unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) {
              failAt(escAt, "high surrogate in a \\u escape without its low surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          putUtf8(out, cp);
          break;
        }
        default:
          failAt(escAt, "unknown escape " + describe(static_cast<unsigned char>(e)));
      }
    }
  }

  const std::string& in_;
  std::size_t pos_ = 0;
};

}  // namespace

Value readObjectDocument(const std::string& text, const std::string& what) {
  return JsonReader(text).document(what);
}

}  // namespace json
}  // namespace tessavo
