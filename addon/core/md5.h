// MD5 message digest (RFC 1321) and its lowercase hexadecimal text.
#ifndef TESSAVO_MD5_H
#define TESSAVO_MD5_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace tessavo {

constexpr std::size_t kDigestTextLength = 32;

// Streaming digest state. Lives on the stack of whoever computes a digest.
class Md5Context {
 public:
  Md5Context() noexcept;
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void update(const std::uint8_t* data, std::size_t count) noexcept;
  // Pads, fixes the digest and clears the pending input. A second call does nothing.
  void finalize() noexcept;
  // The 32-character digest text; empty until finalize() has run.
  ByteString hexDigest() const;
  // Writes the 32 digest characters to out. Requires a finalized context.
  void hexDigestInto(char* out) const noexcept;
  bool finalized() const noexcept { return finalized_; }
  const std::uint8_t* digest() const noexcept { return digest_; }

 private:
  bool finalized_;
  std::uint8_t block_[64];
  std::uint32_t bitCount_[2];  // low word first
  std::uint32_t state_[4];
  std::uint8_t digest_[16];
};

// A digest of a text that its owner hands over in whole 64-byte blocks as
// they become final, then the last part: each block is read where it lies,
// never copied.
class Md5Blocks {
 public:
  Md5Blocks() noexcept = default;
  Md5Blocks(const Md5Blocks&) = delete;
  Md5Blocks& operator=(const Md5Blocks&) = delete;

  // The next `count` whole blocks, at p.
  void blocks(const std::uint8_t* p, std::size_t count) noexcept;
  // The last n bytes (any n), at p; writes the 32 digest characters to out.
  void finishHex(const std::uint8_t* p, std::size_t n, char* out) noexcept;

 private:
  std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::uint64_t length_ = 0;  // bytes digested so far
};

// Digest text of `length` bytes at `data`, written to out[0..31].
void md5HexInto(const std::uint8_t* data, std::size_t length, char* out) noexcept;

// Digest text of a byte string, 32 lowercase hexadecimal characters.
ByteString md5Hex(const ByteString& bytes);

}  // namespace tessavo

#endif  // TESSAVO_MD5_H
