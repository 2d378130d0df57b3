#include "json_reader.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace testjson {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  Value document() {
    Value v = value();
    skipSpace();
    if (pos_ != s_.size()) fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("json: " + what + " at offset " + std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  char peek() {
    skipSpace();
    if (pos_ >= s_.size()) fail("unexpected end");
    return s_[pos_];
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  void literal(const char* word) {
    for (const char* p = word; *p != '\0'; ++p, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != *p) fail(std::string("expected ") + word);
    }
  }

  Value value() {
    Value v;
    switch (peek()) {
      case '{':
        v.kind = Value::Kind::Object;
        ++pos_;
        if (peek() == '}') {
          ++pos_;
          return v;
        }
        for (;;) {
          if (peek() != '"') fail("expected a member name");
          std::string key = stringBody();
          expect(':');
          v.members[key] = value();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          expect('}');
          return v;
        }
      case '[':
        v.kind = Value::Kind::Array;
        ++pos_;
        if (peek() == ']') {
          ++pos_;
          return v;
        }
        for (;;) {
          v.items.push_back(value());
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          expect(']');
          return v;
        }
      case '"':
        v.kind = Value::Kind::String;
        v.text = stringBody();
        return v;
      case 't':
        literal("true");
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return v;
      case 'f':
        literal("false");
        v.kind = Value::Kind::Bool;
        return v;
      case 'n':
        literal("null");
        return v;
      default:
        v.kind = Value::Kind::Number;
        v.number = numberBody();
        return v;
    }
  }

  double numberBody() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && std::string("+-0123456789.eE").find(s_[pos_]) != std::string::npos) {
      ++pos_;
    }
    if (start == pos_) fail("unexpected character");
    std::size_t used = 0;
    const std::string token = s_.substr(start, pos_ - start);
    double d = 0;
    try {
      d = std::stod(token, &used);
    } catch (const std::exception&) {
      fail("bad number");
    }
    if (used != token.size()) fail("bad number");
    return d;
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("bad \\u escape");
      }
    }
    return v;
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

  std::string stringBody() {
    expect('"');
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated escape");
      const char e = s_[pos_++];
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
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') fail("lone surrogate");
            pos_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low >= 0xE000) fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            fail("lone surrogate");
          }
          putUtf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

}  // namespace

const Value& Value::operator[](const std::string& key) const {
  if (kind != Kind::Object) throw std::runtime_error("json: not an object (looking up " + key + ")");
  const auto it = members.find(key);
  if (it == members.end()) throw std::runtime_error("json: missing member " + key);
  return it->second;
}

const std::vector<Value>& Value::array() const {
  if (kind != Kind::Array) throw std::runtime_error("json: not an array");
  return items;
}

const std::string& Value::string() const {
  if (kind != Kind::String) throw std::runtime_error("json: not a string");
  return text;
}

std::uint32_t Value::u32() const {
  if (kind != Kind::Number || number < 0 || number > 4294967295.0 || std::floor(number) != number) {
    throw std::runtime_error("json: not an unsigned 32-bit number");
  }
  return static_cast<std::uint32_t>(number);
}

int Value::integer() const {
  if (kind != Kind::Number || std::fabs(number) > 2147483647.0 || std::floor(number) != number) {
    throw std::runtime_error("json: not a 32-bit integer");
  }
  return static_cast<int>(number);
}

Value parse(const std::string& document) { return Parser(document).document(); }

bool parseFile(const std::string& path, Value& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = parse(text.str());
  return true;
}

}  // namespace testjson
