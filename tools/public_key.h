// The built-in public key: an RSA key in SubjectPublicKeyInfo form, written
// as PEM in the one layout every reader takes (RFC 7468, section 3, the
// strict form): the marker line "-----BEGIN PUBLIC KEY-----", base64 lines of
// 64 characters but the last, which is shorter or as long, and the marker line
// "-----END PUBLIC KEY-----", joined by bare line feeds, with no line feed after
// the last line. This is the layout `openssl rsa -pubout` writes, less its
// final line feed.
//
// The module hands the text out unchanged (getPK), so it takes only that
// layout: other line lengths, carriage returns, blank lines or text around the
// markers are refused rather than passed on to readers that may not take them.
#ifndef TESSAVO_TOOLS_PUBLIC_KEY_H
#define TESSAVO_TOOLS_PUBLIC_KEY_H

#include <cstddef>
#include <string>

namespace tessavo {
namespace seal {

// The modulus sizes a built-in key may have, in bits. 1024 is the size of the
// default key; the larger ones are for keys made today.
constexpr std::size_t kPublicKeyBits[] = {1024, 2048, 3072, 4096};

// Bytes of the DER of a SubjectPublicKeyInfo holding an RSA key with a full
// `bits`-bit modulus and a three-byte public exponent.
constexpr std::size_t spkiRsaDerLength(std::size_t bits) {
  auto element = [](std::size_t content) {  // tag, DER length, content
    return 1 + (content < 0x80 ? 1 : content < 0x100 ? 2 : 3) + content;
  };
  const std::size_t rsaKey = element(element(bits / 8 + 1) + element(3));
  return element(element(13) + element(1 + rsaKey));
}

// Characters of the PEM text of such a key in the layout above.
constexpr std::size_t publicKeyPemLength(std::size_t bits) {
  const std::size_t base64 = (spkiRsaDerLength(bits) + 2) / 3 * 4;
  const std::size_t lines = (base64 + 63) / 64;
  return 26 + 1 + base64 + lines + 24;  // markers, the line feeds between lines
}

static_assert(publicKeyPemLength(1024) == 271, "the default key's layout");

// What is wrong with `pem` as the built-in public key, or an empty text when
// nothing is. The reason never quotes the text, beyond naming the kind of a
// PEM marker line.
std::string publicKeyProblem(const std::string& pem);

}  // namespace seal
}  // namespace tessavo

#endif  // TESSAVO_TOOLS_PUBLIC_KEY_H
