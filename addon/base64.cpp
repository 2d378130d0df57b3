#include "base64.h"

#include <array>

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

}  // namespace

ByteString base64Encode(const std::uint8_t* data, std::uint32_t length) {
  ByteString out;
  if (length == 0) return out;
  out.resize(base64EncodedLength(length));
  std::uint8_t* o = out.data();
  std::uint32_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) |
                            (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const std::uint32_t rest = length - i;
  if (rest != 0) {
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = rest == 2 ? data[i + 1] : 0;
    o[0] = kAlphabet[b0 >> 2];
    o[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    o[2] = rest == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    o[3] = '=';
  }
  return out;
}

ByteString base64Decode(const std::uint8_t* text, std::size_t length) {
  std::size_t accepted = 0;
  while (accepted < length && kDecode[text[accepted]] != kStop) ++accepted;

  ByteString out;
  const std::size_t groups = accepted / 4;
  const std::size_t tail = accepted % 4;
  out.resize(groups * 3 + (tail > 1 ? tail - 1 : 0));
  std::uint8_t* o = out.data();
  const std::uint8_t* t = text;
  for (std::size_t g = 0; g < groups; ++g, t += 4, o += 3) {
    const std::uint32_t v = (std::uint32_t{kDecode[t[0]]} << 18) |
                            (std::uint32_t{kDecode[t[1]]} << 12) |
                            (std::uint32_t{kDecode[t[2]]} << 6) | kDecode[t[3]];
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (tail >= 2) {
    const std::uint32_t w = kDecode[t[0]];
    const std::uint32_t x = kDecode[t[1]];
    o[0] = static_cast<std::uint8_t>((w << 2) | (x >> 4));
    if (tail == 3) {
      const std::uint32_t y = kDecode[t[2]];
      o[1] = static_cast<std::uint8_t>(((x & 15) << 4) | (y >> 2));
    }
  }
  return out;
}

ByteString base64Decode(const ByteString& text) {
  return base64Decode(text.data(), text.size());
}

}  // namespace tessavo
