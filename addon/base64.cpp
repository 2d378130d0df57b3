#include "base64.h"

#include <array>
#include <cstring>

namespace tessavo {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kStop = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kStop;
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

// The two characters for every 12-bit value, the first in the low byte, so
// that one look-up writes half a group.
constexpr std::array<std::uint16_t, 4096> makePairTable() {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(kAlphabet[i >> 6]) |
                                          (static_cast<std::uint8_t>(kAlphabet[i & 63]) << 8));
  }
  return table;
}

constexpr std::array<std::uint16_t, 4096> kPairs = makePairTable();

[[maybe_unused]] inline void storePair(std::uint8_t* o, std::uint16_t pair) {
  o[0] = static_cast<std::uint8_t>(pair);
  o[1] = static_cast<std::uint8_t>(pair >> 8);
}

}  // namespace

void base64EncodeInto(const std::uint8_t* data, std::size_t length, std::uint8_t* out) noexcept {
  std::uint8_t* o = out;
  const std::uint8_t* p = data;
  const std::uint8_t* const groupsEnd = data + length / 3 * 3;
  for (; p != groupsEnd; p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    const std::uint16_t high = kPairs[v >> 12];
    const std::uint16_t low = kPairs[v & 0xfff];
#if TESSAVO_LITTLE_ENDIAN
    const std::uint32_t quad = high | (std::uint32_t{low} << 16);
    std::memcpy(o, &quad, 4);
#else
    storePair(o, high);
    storePair(o + 2, low);
#endif
  }
  const std::size_t rest = length - static_cast<std::size_t>(p - data);
  if (rest != 0) {
    const std::uint32_t b0 = p[0];
    const std::uint32_t b1 = rest == 2 ? p[1] : 0;
    o[0] = kAlphabet[b0 >> 2];
    o[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    o[2] = rest == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    o[3] = '=';
  }
}

ByteString base64Encode(const std::uint8_t* data, std::uint32_t length) {
  ByteString out;
  if (length == 0) return out;
  out.resize(base64EncodedLength(length));
  base64EncodeInto(data, length, out.data());
  return out;
}

// One pass: whole groups of four are decoded while none of their characters
// is a stop (every stop value has its top bit set, alphabet values never);
// the group that holds the first stop, or the unfinished last group, is
// decoded as far as its leading alphabet characters go.
ByteString base64Decode(const std::uint8_t* text, std::size_t length) {
  ByteString out;
  if (length == 0) return out;
  out.resize(length / 4 * 3 + 2);
  std::uint8_t* o = out.data();
  const std::uint8_t* t = text;
  const std::uint8_t* const last = text + length;
  while (last - t >= 4) {
    const std::uint32_t w = kDecode[t[0]], x = kDecode[t[1]], y = kDecode[t[2]], z = kDecode[t[3]];
    if (((w | x | y | z) & 0x80) != 0) break;
    const std::uint32_t v = (w << 18) | (x << 12) | (y << 6) | z;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
    t += 4;
  }
  std::size_t tail = 0;
  while (tail < 3 && t + tail < last && kDecode[t[tail]] != kStop) ++tail;
  if (tail >= 2) {
    const std::uint32_t w = kDecode[t[0]];
    const std::uint32_t x = kDecode[t[1]];
    *o++ = static_cast<std::uint8_t>((w << 2) | (x >> 4));
    if (tail == 3) {
      const std::uint32_t y = kDecode[t[2]];
      *o++ = static_cast<std::uint8_t>(((x & 15) << 4) | (y >> 2));
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

ByteString base64Decode(const ByteString& text) {
  return base64Decode(text.data(), text.size());
}

}  // namespace tessavo
