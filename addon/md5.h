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
// never copied, so the digest can run while the text is still being made.
class Md5Blocks {
 public:
  Md5Blocks() noexcept = default;
  ~Md5Blocks();
  Md5Blocks(const Md5Blocks&) = delete;
  Md5Blocks& operator=(const Md5Blocks&) = delete;

  // The next `count` whole blocks, at p.
  void blocks(const std::uint8_t* p, std::size_t count) noexcept;
  // The next whole block, at p (read now), digested a round at a time by
  // step(): a quarter of a block's steps can run between other calls, beside
  // their work. Every other call finishes it first.
  void start(const std::uint8_t* p) noexcept;
  void step() noexcept;
  bool running() const noexcept { return round_ < 4; }
  // The last n bytes (any n), at p; writes the 32 digest characters to out.
  void finishHex(const std::uint8_t* p, std::size_t n, char* out) noexcept;

 private:
  std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::uint64_t length_ = 0;  // bytes digested so far
  std::uint32_t work_[4] = {};
  std::uint32_t x_[16] = {};  // the started block's words, wiped at the end
  int round_ = 4;             // the started block's next round; 4: none
};

// Digest text of `length` bytes at `data`, written to out[0..31].
void md5HexInto(const std::uint8_t* data, std::size_t length, char* out) noexcept;

// Digest text of a byte string, 32 lowercase hexadecimal characters.
ByteString md5Hex(const ByteString& bytes);

}  // namespace tessavo

#endif  // TESSAVO_MD5_H
