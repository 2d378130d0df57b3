#include "base64.h"

#include <array>
#include <cstring>

namespace tessavo {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding tables, one per position in a group of four characters. Entry c
// of table p is character c's 6 bits already in their place within the
// group's 3 bytes, laid out as a little-endian word (byte i of the text's
// bytes in bits 8i to 8i + 7), so that the OR of a group's four entries is
// the word to store. A character that ends the decoding ("=" or anything
// outside the alphabet) has no data bits, only stop bits in the top byte:
// bit 31, so that one sign test checks a whole group, and bit 24 + p, which
// says where in the group the stop is.
constexpr std::uint32_t kStopAny = 0x80000000u;
constexpr int kStopShift = 24;

struct DecodeTables {
  std::uint32_t at[4][256];
};

constexpr std::uint32_t placed(std::uint32_t value, int position) {
  switch (position) {
    case 0:
      return value << 2;
    case 1:
      return (value >> 4) | ((value & 15) << 12);
    case 2:
      return ((value >> 2) << 8) | ((value & 3) << 22);
    default:
      return value << 16;
  }
}

constexpr DecodeTables makeDecodeTables() {
  DecodeTables tables{};
  for (int p = 0; p < 4; ++p) {
    for (auto& v : tables.at[p]) v = kStopAny | (1u << (kStopShift + p));
    for (std::uint32_t i = 0; i < 64; ++i) {
      tables.at[p][static_cast<std::uint8_t>(kAlphabet[i])] = placed(i, p);
    }
  }
  return tables;
}

constexpr DecodeTables kDecode = makeDecodeTables();

// Number of alphabet characters before the first stop of a group, from its
// four stop-position bits (the lowest set bit; 4 when none is set).
constexpr std::array<std::uint8_t, 16> kLeading = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

inline std::uint32_t groupWord(const std::uint8_t* t) noexcept {
  return kDecode.at[0][t[0]] | kDecode.at[1][t[1]] | kDecode.at[2][t[2]] | kDecode.at[3][t[3]];
}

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

// One pass: blocks of four groups, then single groups, are decoded while
// none of their characters is a stop; the group that holds the first stop, or
// the unfinished last group, is decoded as far as its leading alphabet
// characters go. Every group is stored as a whole word: the buffer has
// 3 bytes per whole group and 2 more, so the fourth byte of a group's word
// (zero, overwritten by the next group) and the two bytes stored for the last
// group always fall inside it.
ByteString base64Decode(const std::uint8_t* text, std::size_t length) {
  ByteString out(length == 0 ? 0 : length / 4 * 3 + 2);
  if (length == 0) return out;
  std::uint8_t* o = out.data();
  const std::uint8_t* t = text;
  const std::uint8_t* const blocksEnd = text + length / 16 * 16;
  const std::uint8_t* const groupsEnd = text + length / 4 * 4;
  while (t != blocksEnd) {
    const std::uint32_t a = groupWord(t), b = groupWord(t + 4), c = groupWord(t + 8), d = groupWord(t + 12);
    if (((a | b | c | d) & kStopAny) != 0) break;
    storeLe32(o, a);
    storeLe32(o + 3, b);
    storeLe32(o + 6, c);
    storeLe32(o + 9, d);
    o += 12;
    t += 16;
  }
  while (t != groupsEnd) {
    const std::uint32_t a = groupWord(t);
    if ((a & kStopAny) != 0) break;
    storeLe32(o, a);
    o += 3;
    t += 4;
  }
  // The group with the stop, or the 0 to 3 characters left: a missing
  // character counts as a stop.
  const std::size_t left = static_cast<std::size_t>(text + length - t);
  std::uint32_t v = 0;
  for (std::size_t p = 0; p < 4; ++p) {
    v |= p < left ? kDecode.at[p][t[p]] : 1u << (kStopShift + p);
  }
  const std::size_t leading = kLeading[(v >> kStopShift) & 15];
  // k leading characters give k - 1 bytes; the low bits of the last one go.
  o[0] = static_cast<std::uint8_t>(v);
  o[1] = static_cast<std::uint8_t>(v >> 8);
  o += leading == 0 ? 0 : leading - 1;
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

ByteString base64Decode(const ByteString& text) {
  return base64Decode(text.data(), text.size());
}

}  // namespace tessavo
