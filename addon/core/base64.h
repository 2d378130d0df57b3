// Standard padded base64 (RFC 4648 alphabet) with a lenient decoder.
#ifndef TESSAVO_BASE64_H
#define TESSAVO_BASE64_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace tessavo {

constexpr const char* kErrBase64TooLong = "base64: input too long";

// Padded base64 text of `length` bytes at `data` into `text`; no line
// breaks. Returns nullptr, or kErrBase64TooLong for a length whose text no
// byte string can hold, before any byte is read (`text` is left as it was).
[[nodiscard]] const char* base64Encode(const std::uint8_t* data, std::size_t length, ByteString& text);

// The same text written to out, which has room for base64EncodedLength(length)
// characters. Pieces whose lengths are multiples of 3 encode to consecutive
// parts of the text of the whole.
void base64EncodeInto(const std::uint8_t* data, std::size_t length, std::uint8_t* out) noexcept;

// The same text without vector instructions, as base64EncodeInto writes it
// where the processor has none it uses (see base64DecodeUsesVectors: encoding
// uses the same ones). For the tests.
void base64EncodeIntoPortable(const std::uint8_t* data, std::size_t length, std::uint8_t* out) noexcept;

// Decodes the longest leading run of alphabet characters and ignores the rest:
// the first "=" or other non-alphabet byte ends the decoding. A lone last
// character of a group is dropped. Never fails.
ByteString base64Decode(const ByteString& text);
ByteString base64Decode(const std::uint8_t* text, std::size_t length);

// The same decoding without vector instructions, which is what base64Decode
// does where the processor has none that it uses (see
// base64DecodeUsesVectors). Both are there so that the tests can hold them
// against each other on any machine.
ByteString base64DecodePortable(const std::uint8_t* text, std::size_t length);

// Whether base64Decode decodes blocks of 16 characters, and base64EncodeInto
// encodes blocks of 12 bytes, with vector instructions on this processor
// (x86-64 with SSSE3).
bool base64DecodeUsesVectors() noexcept;

// Exact number of characters base64Encode writes for n bytes.
constexpr std::size_t base64EncodedLength(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace tessavo

#endif  // TESSAVO_BASE64_H
