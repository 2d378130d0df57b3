// The checks of the built-in public key; see public_key.h for the layout.

#include "public_key.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base64.h"
#include "bytes.h"

namespace tessavo {
namespace seal {
namespace {

constexpr const char* kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr const char* kEnd = "-----END PUBLIC KEY-----";
constexpr std::size_t kLineLength = 64;  // RFC 7468, section 2

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', from);
    lines.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) return lines;
    from = nl + 1;
  }
}

// The label of a PEM marker line "-----BEGIN LABEL-----", or an empty text
// when the line is not one. Labels are capitals, digits and spaces, so naming
// one never shows a piece of a key.
std::string beginLabel(const std::string& line) {
  const std::string head = "-----BEGIN ", tail = "-----";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  const std::string label = line.substr(head.size(), line.size() - head.size() - tail.size());
  const bool plain = std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
  return plain ? label : "";
}

// The first line when it is not the public key's marker: what it is and
// what to give instead.
std::string wrongBeginProblem(const std::string& line) {
  std::string why = std::string("first line must be \"") + kBegin + "\"";
  const std::string label = beginLabel(line);
  if (label.empty()) return why;
  why += ", got the marker of a";
  if (label.find("PRIVATE KEY") != std::string::npos) {
    return why + " private key (" + label +
           "), which must never be built in; give its public key: openssl rsa -in key.pem -pubout";
  }
  if (label == "CERTIFICATE") {
    return why + " certificate; give its public key: openssl x509 -in cert.pem -pubkey -noout";
  }
  if (label == "RSA PUBLIC KEY") {
    return why + "n RSA key in PKCS #1 form; give the SubjectPublicKeyInfo form: "
                 "openssl rsa -RSAPublicKey_in -in key.pem -pubout";
  }
  return why + " \"" + label + "\"";
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The base64 lines (lines[1] to the one before the last): their layout and
// their characters. Appends their text to body.
std::string base64LinesProblem(const std::vector<std::string>& lines, std::string& body) {
  const std::size_t last = lines.size() - 2;
  for (std::size_t i = 1; i <= last; ++i) {
    const std::string& l = lines[i];
    const std::string where = "line " + std::to_string(i + 1);
    if (l.empty()) return where + " is empty";
    if (l.size() > kLineLength || (i < last && l.size() != kLineLength)) {
      return where + " is " + std::to_string(l.size()) + " characters: base64 lines must be " +
             std::to_string(kLineLength) + " characters, all but the last (as openssl writes them)";
    }
    // '=' pads the end of the base64 text only, and so the last line only.
    const std::size_t pad = i == last ? l.size() - l.find_last_not_of('=') - 1 : 0;
    if (pad > 2 || !std::all_of(l.begin(), l.end() - static_cast<std::ptrdiff_t>(pad), isBase64Char)) {
      return where + " holds a character outside base64";
    }
    body += l;
  }
  return "";
}

// A DER element at the front of `in`. Definite lengths in their shortest
// form only (X.690, 10.1); the keys taken here have lengths below 64 KiB.
struct Der {
  const std::uint8_t* p;
  std::size_t n;
};

bool take(Der& in, std::uint8_t tag, Der& content) {
  if (in.n < 2 || in.p[0] != tag) return false;
  std::size_t length = in.p[1], head = 2;
  if (length == 0x81) {
    if (in.n < 3 || in.p[2] < 0x80) return false;
    length = in.p[2];
    head = 3;
  } else if (length == 0x82) {
    if (in.n < 4 || in.p[2] == 0) return false;
    length = std::size_t{in.p[2]} << 8 | in.p[3];
    head = 4;
  } else if (length >= 0x80) {
    return false;
  }
  if (in.n - head < length) return false;
  content = {in.p + head, length};
  in = {in.p + head + length, in.n - head - length};
  return true;
}

bool equals(const Der& d, const std::uint8_t* bytes, std::size_t n) {
  return d.n == n && std::equal(bytes, bytes + n, d.p);
}

// The DER of a SubjectPublicKeyInfo (RFC 5280, 4.1) of an RSA key (RFC 8017,
// A.1.1): SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING holding
// SEQUENCE { INTEGER modulus, INTEGER publicExponent } }, and nothing after
// it. Sets bits to the modulus size once it is known.
std::string derProblem(const ByteString& der, std::size_t& bits) {
  static const std::uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  const std::string form = "is not a public key in SubjectPublicKeyInfo form: ";
  Der all{der.data(), der.size()}, spki{}, algorithm{}, bitString{}, rsaKey{}, modulus{}, exponent{};
  if (!take(all, 0x30, spki)) return form + "its DER is cut short or malformed";
  if (all.n != 0) return form + "bytes follow the end of its DER";
  if (!take(spki, 0x30, algorithm)) return form + "no algorithm identifier";
  if (!equals(algorithm, kRsaEncryption, sizeof kRsaEncryption)) {
    return "is not an RSA key: the algorithm is not rsaEncryption";
  }
  if (!take(spki, 0x03, bitString) || spki.n != 0 || bitString.n < 1 || bitString.p[0] != 0) {
    return form + "its key bits are cut short or malformed";
  }
  Der inner{bitString.p + 1, bitString.n - 1};
  if (!take(inner, 0x30, rsaKey) || inner.n != 0 || !take(rsaKey, 0x02, modulus) ||
      !take(rsaKey, 0x02, exponent) || rsaKey.n != 0) {
    return form + "its RSA key is cut short or malformed";
  }
  // A positive INTEGER in its shortest form: a leading zero byte only before
  // a byte with the top bit set.
  if (modulus.n == 0 || (modulus.p[0] & 0x80) != 0 ||
      (modulus.p[0] == 0 && (modulus.n < 2 || (modulus.p[1] & 0x80) == 0))) {
    return "the modulus is not a positive number in DER form";
  }
  const std::size_t top = modulus.p[0] == 0 ? 1 : 0;
  std::size_t size = (modulus.n - top) * 8;
  for (std::uint8_t b = modulus.p[top]; (b & 0x80) == 0; b = static_cast<std::uint8_t>(b << 1)) --size;
  if (std::find(std::begin(kPublicKeyBits), std::end(kPublicKeyBits), size) == std::end(kPublicKeyBits)) {
    return "the modulus is " + std::to_string(size) + " bits; it must be 1024, 2048, 3072 or 4096 bits";
  }
  if ((modulus.p[modulus.n - 1] & 1) == 0) return "the modulus is even, so it is no RSA modulus";
  // Three bytes in shortest form, positive and odd: 65537, the exponent
  // openssl and every common tool give a new key, up to 2^23 - 1.
  if (exponent.n != 3 || exponent.p[0] == 0 || (exponent.p[0] & 0x80) != 0 || (exponent.p[2] & 1) == 0) {
    return "the public exponent must be an odd number from 65537 to 8388607 "
           "(new keys from openssl have 65537)";
  }
  bits = size;
  return "";
}

}  // namespace

std::string publicKeyProblem(const std::string& pem) {
  if (pem.find('\r') != std::string::npos) {
    return "lines must end in a bare \"\\n\", found a carriage return";
  }
  if (!pem.empty() && pem.back() == '\n') return "must not end in a line feed (drop the one after the last line)";
  const std::vector<std::string> lines = linesOf(pem);
  if (lines[0] != kBegin) return wrongBeginProblem(lines[0]);
  if (lines.size() < 3) return "must be a marker line, lines of base64 and a marker line";
  if (lines.back() != kEnd) return std::string("last line must be \"") + kEnd + "\"";

  std::string body;
  std::string why = base64LinesProblem(lines, body);
  if (!why.empty()) return why;
  const ByteString der = base64Decode(toBytes(body));
  ByteString reencoded;
  if (body.size() % 4 != 0 || base64Encode(der.data(), der.size(), reencoded) != nullptr ||
      asView(reencoded) != body) {
    return "the base64 is broken: it is not whole groups of four characters with the padding of its length";
  }
  std::size_t bits = 0;
  why = derProblem(der, bits);
  if (!why.empty()) return why;
  if (pem.size() != publicKeyPemLength(bits)) {  // follows from the checks above; kept as a guard
    return "must be " + std::to_string(publicKeyPemLength(bits)) + " characters for a " + std::to_string(bits) +
           "-bit key, got " + std::to_string(pem.size());
  }
  return "";
}

}  // namespace seal
}  // namespace tessavo
