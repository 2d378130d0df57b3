#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using tessavo::base64Decode;
using tessavo::base64Encode;
using tessavo::ByteString;
using testsupport::bytes;
using testsupport::hex;
using testsupport::text;

namespace {

std::string encode(const ByteString& b) {
  return text(base64Encode(b.data(), static_cast<std::uint32_t>(b.size())));
}

std::string decode(const std::string& t) { return text(base64Decode(bytes(t))); }

struct Pair {
  std::string plain;
  std::string encoded;
};

}  // namespace

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::vector<Pair> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      // The two characters past the letters and digits.
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytes(c.plain)), c.encoded) << "plain " << c.plain;
    EXPECT_EQ(decode(c.encoded), c.plain) << "text " << c.encoded;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  ByteString all;
  for (int v = 0; v < 256; ++v) {
    const ByteString one{static_cast<std::uint8_t>(v)};
    EXPECT_EQ(base64Decode(bytes(encode(one))), one) << "byte " << v;
    all.push_back(static_cast<std::uint8_t>(v));
  }
  // The whole range at each of the three positions within a group.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const ByteString b(all.begin() + static_cast<long>(shift), all.end());
    EXPECT_EQ(hex(base64Decode(bytes(encode(b)))), hex(b)) << "shift " << shift;
  }
}

TEST(Base64, EncodedLengthAndPadding) {
  ByteString b;
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string t = encode(b);
    ASSERT_EQ(t.size(), (n + 2) / 3 * 4) << "n " << n;
    ASSERT_EQ(t.size(), tessavo::base64EncodedLength(n));
    const std::size_t pads = n % 3 == 0 ? 0 : 3 - n % 3;
    EXPECT_EQ(t.find('='), pads == 0 ? std::string::npos : t.size() - pads) << "n " << n;
    EXPECT_EQ(t.find_first_of("\r\n "), std::string::npos);
    b.push_back(static_cast<std::uint8_t>(n * 7));
  }
}

TEST(Base64, LenientDecoding) {
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      // Padding is optional.
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      // A lone last character of a group gives nothing.
      {"A", ""},
      {"Zm9vY", "foo"},
      {"Zm9vY=", "foo"},
      // "=" anywhere ends the decoding.
      {"=", ""},
      {"Zg==Zm9v", "f"},
      {"Zm9v=Zm9v", "foo"},
      {"Zm9vYm=Fy", "foob"},
      // Anything outside the standard alphabet ends it too.
      {"Zm9v\nYmFy", "foo"},
      {"Zm9v\r\nYmFy", "foo"},
      {"Zm9v YmFy", "foo"},
      {"Zm9v-YmFy", "foo"},
      {"Zm9v_YmFy", "foo"},
      {"Zm9v.YmFy", "foo"},
      {std::string("Zm9v\0YmFy", 9), "foo"},
      {"Zm9v\x80YmFy", "foo"},
      {"Zm9v\xffYmFy", "foo"},
      {"Zm9vY\xc3\xa9mFy", "foo"},
      // A bad first character leaves nothing.
      {"\nZm9v", ""},
      {" Zm9v", ""},
      {"-Zm9v", ""},
      {"_Zm9v", ""},
      {"=Zm9v", ""},
      {"\xc3\xa9Zm9v", ""},
      // Leftover low bits that a canonical encoder leaves zero are dropped.
      {"Zh==", "f"},
      {"Zh", "f"},
      {"Zm9=", "fo"},
      {"Zm/", "fo"},
      {"//", "\xff"},
      {"///", "\xff\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(bytes(decode(c.encoded))), hex(bytes(c.decoded))) << "text \"" << c.encoded << "\"";
  }
}

TEST(Base64, PointerAndByteStringDecodersAgree) {
  const std::string t = "Zm9vYmFy";
  // Only the given length is read: the trailing group is outside it.
  EXPECT_EQ(text(base64Decode(reinterpret_cast<const std::uint8_t*>(t.data()), 4)), "foo");
  EXPECT_EQ(text(base64Decode(bytes(t))), "foobar");
}
