#include "base64.h"

#include <array>
#include <cstring>
#include <utility>

// Blocks of 16 characters go through SSSE3 where the processor has it; the
// build may not assume it, so the vector code is compiled for it function by
// function and chosen at run time.
#if defined(__x86_64__) || defined(_M_X64)
#define TESSAVO_BASE64_SSSE3 1
#include <tmmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#define TESSAVO_TARGET_SSSE3
#else
#define TESSAVO_TARGET_SSSE3 __attribute__((target("ssse3")))
#endif
#else
#define TESSAVO_BASE64_SSSE3 0
#endif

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

// Whole groups two characters a look-up, then the padded last group.
void encodeGroups(const std::uint8_t* data, std::size_t length, std::uint8_t* out) noexcept {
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

// Decodes the text [text, text + length) to its end or its first stop,
// writing from o; returns the end of the bytes written. Blocks of four
// groups, then single groups, are decoded while none of their characters is
// a stop; the group that holds the first stop, or the unfinished last group,
// is decoded as far as its leading alphabet characters go. Every group is stored as a whole word and the last
// one as two bytes: the buffer has 3 bytes for every whole group and more
// than 2 after them (decodeRoom), so the fourth byte of a word (zero,
// overwritten by the next group) and the two bytes of the last group always
// fall inside it.
std::uint8_t* decodeGroups(const std::uint8_t* text, std::size_t length, std::uint8_t* o) noexcept {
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
  return o + (leading == 0 ? 0 : leading - 1);
}

// Room for the bytes of a text of `length` characters and for the whole
// words and vectors stored past them: 3 bytes a whole group and 16 more (the
// vector code stores 16 bytes for the last 0 to 15 characters).
constexpr std::size_t decodeRoom(std::size_t length) { return length / 4 * 3 + 16; }

#if TESSAVO_BASE64_SSSE3

// Sixteen characters at a time (W. Mula and D. Lemire, "Faster Base64
// Encoding and Decoding Using AVX2 Instructions", 2018: the classification by
// nibble look-ups and the multiply-add packing, here 16 lanes wide).
struct Ssse3Decoder {
  // Per low nibble and per high nibble, bit sets whose AND is non-zero just
  // for bytes outside the alphabet.
  __m128i lowClass, highClass;
  // What to add to a character to get its value, by high nibble ("/" one
  // entry lower than "+", which shares its nibble).
  __m128i shift;
  __m128i nibble, slash;
  // Bytes 2, 1, 0 of each 32-bit lane: a group's three bytes in order.
  __m128i order;
};

TESSAVO_TARGET_SSSE3 inline Ssse3Decoder makeSsse3Decoder() noexcept {
  return {_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b,
                        0x1a),
          _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                        0x10),
          _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
          _mm_set1_epi8(0x0f),
          _mm_set1_epi8('/'),
          _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)};
}

// 0xff in the lanes of the bytes that are stops.
TESSAVO_TARGET_SSSE3 inline __m128i stopLanes(const Ssse3Decoder& d, __m128i in) noexcept {
  const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), d.nibble);
  const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(d.lowClass, _mm_and_si128(in, d.nibble)),
                                    _mm_shuffle_epi8(d.highClass, high));
  return _mm_cmpgt_epi8(bad, _mm_setzero_si128());
}

// The 12 bytes of 16 alphabet characters in the first 12 lanes, zero in the
// last 4.
TESSAVO_TARGET_SSSE3 inline __m128i decodeLanes(const Ssse3Decoder& d, __m128i in) noexcept {
  const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), d.nibble);
  const __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(d.shift, _mm_add_epi8(_mm_cmpeq_epi8(in, d.slash), high)));
  // Pairs of values to 12 bits, pairs of those to 24.
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  return _mm_shuffle_epi8(_mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000)), d.order);
}

// A shuffle control that moves bytes 16 - k to 15 of a vector to lanes 0 to
// k - 1 and zeroes the rest: 16 bytes from kSlide + 16 - k.
constexpr std::uint8_t kSlide[32] = {0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
                                     11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                     0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// Bytes that k leading alphabet characters give: 3 a whole group, k - 1 for
// the k of an unfinished one.
constexpr std::uint8_t kBytesOf[17] = {0, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12};

inline unsigned lowestSetBit(unsigned mask) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctz(mask));
#endif
}

// The whole decoding of a text of at least 16 characters: whole blocks of 16
// while they hold no stop; then the block with the first stop, or the last 0
// to 15 characters (moved to the front of a vector whose other lanes are
// zero, a stop), decoded as far as its leading alphabet characters go. Every
// block is stored as 16 bytes, which decodeRoom leaves room for.
TESSAVO_TARGET_SSSE3 std::uint8_t* decodeSsse3(const std::uint8_t* text, std::size_t length,
                                                std::uint8_t* o) noexcept {
  const Ssse3Decoder d = makeSsse3Decoder();
  const std::uint8_t* t = text;
  const std::uint8_t* const blocksEnd = text + length / 16 * 16;
  __m128i in;
  __m128i stops;
  for (;;) {
    if (t == blocksEnd) {
      const std::size_t left = static_cast<std::size_t>(text + length - t);
      in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + length - 16)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlide + 16 - left)));
      stops = stopLanes(d, in);
      break;
    }
    in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    stops = stopLanes(d, in);
    if (_mm_movemask_epi8(stops) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), decodeLanes(d, in));
    t += 16;
    o += 12;
  }
  // The stops become zero bytes, which decode to the value 0, so that no lane
  // spills into the bits of another; what follows the first stop lands past
  // the bytes kept.
  const unsigned leading = lowestSetBit(static_cast<unsigned>(_mm_movemask_epi8(stops)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), decodeLanes(d, _mm_andnot_si128(stops, in)));
  return o + kBytesOf[leading];
}

// Twelve bytes (the low 12 of the 16 in `in`) to their 16 characters: each
// 32-bit lane takes one group's bytes as b1 b0 b2 b1, two multiplies move its
// four 6-bit values into one byte each, and a 16-entry table of offsets by
// value range turns them into characters.
TESSAVO_TARGET_SSSE3 inline __m128i encodeLanes(__m128i in) noexcept {
  in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                       _mm_set1_epi32(0x04000040));
  const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                      _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(high, low);
  // The offset table's index by value range: the saturating subtraction
  // gives 0 for a-z (values 26 to 51), 1 to 10 for the digits (52 to 61),
  // 11 for "+" (62) and 12 for "/" (63); A-Z (values below 26, also 0 after
  // the subtraction) is marked by the compare and set to 13. Each offset is
  // its range's first character less its first value: 'a' - 26, '0' - 52,
  // '+' - 62, '/' - 63 and 'A' - 0.
  __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
  range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values),
                                            _mm_set1_epi8(13)));
  const __m128i offsets =
      _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
}

// Encodes 12 bytes a step while 16 can be read; returns how many bytes it
// took (a multiple of 3, so the rest continues the same text).
TESSAVO_TARGET_SSSE3 std::size_t encodeSsse3(const std::uint8_t* data, std::size_t length,
                                             std::uint8_t* out) noexcept {
  std::size_t done = 0;
  for (; done + 16 <= length; done += 12, out += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + done));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encodeLanes(in));
  }
  return done;
}

inline bool haveSsse3() noexcept { return processorHasSsse3(); }

#else

inline bool haveSsse3() noexcept { return false; }

#endif  // TESSAVO_BASE64_SSSE3

// kVectors: decode texts of 16 characters or more with SSSE3 (only asked for
// where the processor has it).
template <bool kVectors>
ByteString decode(const std::uint8_t* text, std::size_t length) {
  ByteString out(length == 0 ? 0 : decodeRoom(length));
  if (length == 0) return out;
  std::uint8_t* o = out.data();
#if TESSAVO_BASE64_SSSE3
  o = kVectors && length >= 16 ? decodeSsse3(text, length, o) : decodeGroups(text, length, o);
#else
  o = decodeGroups(text, length, o);
#endif
  // Only ever shorter: the bytes past the kept ones stay in the block, which
  // is wiped when it is freed.
  out.erase(out.begin() + (o - out.data()), out.end());
  return out;
}

}  // namespace

ByteString base64Decode(const std::uint8_t* text, std::size_t length) {
  return haveSsse3() ? decode<true>(text, length) : decode<false>(text, length);
}

ByteString base64DecodePortable(const std::uint8_t* text, std::size_t length) {
  return decode<false>(text, length);
}

bool base64DecodeUsesVectors() noexcept { return haveSsse3(); }

ByteString base64Decode(const ByteString& text) {
  return base64Decode(text.data(), text.size());
}

void base64EncodeInto(const std::uint8_t* data, std::size_t length, std::uint8_t* out) noexcept {
#if TESSAVO_BASE64_SSSE3
  if (length >= 16 && haveSsse3()) {
    const std::size_t done = encodeSsse3(data, length, out);
    data += done;
    length -= done;
    out += done / 3 * 4;
  }
#endif
  encodeGroups(data, length, out);
}

void base64EncodeIntoPortable(const std::uint8_t* data, std::size_t length, std::uint8_t* out) noexcept {
  encodeGroups(data, length, out);
}

const char* base64Encode(const std::uint8_t* data, std::size_t length, ByteString& text) {
  ByteString out;
  // Beyond this the length of the text would not fit in a size_t (and wrap
  // round to a short buffer), or not in a byte string.
  if (length > out.max_size() / 4 * 3) return kErrBase64TooLong;
  if (length != 0) {
    out.resize(base64EncodedLength(length));
    base64EncodeInto(data, length, out.data());
  }
  text = std::move(out);
  return nullptr;
}

}  // namespace tessavo
