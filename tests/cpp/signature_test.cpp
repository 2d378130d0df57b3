#include "signature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host_read.h"
#include "md5.h"
#include "test_support.h"

using tessavo::NameList;
using tessavo::ReadEnd;
using tessavo::SignatureText;
using testsupport::bytes;
using testsupport::text;

namespace {

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The expected digest: ASCII capitals lowercased, then MD5.
std::string digestOf(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text(tessavo::md5Hex(bytes(s)));
}

std::string finish(SignatureText& t) {
  char hex[tessavo::kDigestTextLength];
  t.finish(hex);
  return std::string(hex, sizeof hex);
}

// n bytes of text made of `unit` repeated, cut to whole units, after
// n % unit.size() ASCII bytes, so that every length is reached.
std::string textOf(const std::string& unit, std::size_t n) {
  std::string s(n % unit.size(), 'x');
  while (s.size() < n) s += unit;
  return s;
}

}  // namespace

// Each byte on its own, at every length and position of a run: A to Z go to
// a to z and nothing else changes, past the 16-byte steps as within them.
TEST(Signature, LowercasesAsciiCapitalsOnly) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                             std::size_t{31}, std::size_t{33}, std::size_t{256}}) {
    for (std::size_t shift = 0; shift < 256; shift += 37) {
      std::string in;
      for (std::size_t i = 0; i < length; ++i) in += all[(i + shift) % 256];
      std::string out = in;
      tessavo::lowercaseAscii(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
      for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        const auto want = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        ASSERT_EQ(static_cast<unsigned char>(out[i]), want) << "byte " << unsigned{c} << " at " << i << " of " << length;
      }
    }
  }
}

// Texts of every kind put in every way, across the end of the room (2048
// bytes) and several times around it: the digest is that of the whole text
// lowercased, the constant's capitals included.
TEST(Signature, DigestsEverythingPutLowercased) {
  for (std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{2000},
                             std::size_t{2047}, std::size_t{2048}, std::size_t{2049}, std::size_t{4095}}) {
    for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{17}, std::size_t{255},
                               std::size_t{2048}, std::size_t{5000}}) {
      const std::string head = textOf("Ab", before);
      const std::string piece = textOf("Zé€\xF0\x9F\x98\x80", length);
      SignatureText t;
      std::string expected;
      t.put(u8(head), head.size());
      expected += head;
      t.putByte('K');
      expected += 'K';
      if (piece.size() <= 16) {
        const std::string padded = piece + std::string(16, '\0');
        t.putShort(u8(padded), piece.size());
      } else {
        t.put(u8(piece), piece.size());
      }
      expected += piece;
      t.putByte('&');
      expected += '&';
      const std::string constant = "Constant-ABC";
      t.put(u8(constant), constant.size());
      expected += constant;
      EXPECT_EQ(finish(t), digestOf(expected)) << before << " bytes, then " << length;
    }
  }
}

// A text read into the room that the host cuts short before a character that
// does not fit, for every length of text and every place of its last
// character against the end of the room: the read reports the cut, keeps
// nothing, and the text put whole after it digests as it should. A text that
// fits is kept as it is, with no more than a character's worth of room left
// unused ending its trust.
TEST(Signature, TextCutAtTheEndOfTheRoomIsPutWhole) {
  const std::vector<std::string> units = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& unit : units) {
    for (std::size_t before : {std::size_t{0}, std::size_t{3}, std::size_t{1500}, std::size_t{1790},
                               std::size_t{1791}, std::size_t{1792}, std::size_t{1793}}) {
      const std::string head = textOf("Hd", before);
      std::size_t room = 0;
      {
        SignatureText probe;
        probe.put(u8(head), head.size());
        probe.end(tessavo::kShortRead);
        room = probe.room();
      }
      std::vector<std::size_t> lengths = {0, 5000};
      for (std::size_t n = room - 12; n <= room + 4; ++n) lengths.push_back(n);
      for (std::size_t n = tessavo::kShortRead - 8; n <= tessavo::kShortRead + 4; ++n) lengths.push_back(n);
      for (std::size_t length : lengths) {
        const std::string value = textOf(unit, length);
        SignatureText t;
        t.put(u8(head), head.size());
        const ReadEnd end = hostread::put(t, u8(value), value.size());
        if (value.size() + tessavo::kMaxSequence < room) {
          EXPECT_EQ(end, ReadEnd::kWhole);
        } else if (value.size() >= room) {
          EXPECT_EQ(end, ReadEnd::kCut);
        }
        t.putByte('&');
        EXPECT_EQ(finish(t), digestOf(head + value + "&"))
            << unit.size() << "-byte characters, " << value.size() << " bytes after " << before;
      }
    }
  }
}

// The names of an object in their byte order: tags in the expected order.
TEST(Signature, NamesSortByTheirBytes) {
  struct Case {
    const char* label;
    std::vector<std::string> names;  // in listing order
    std::vector<int> order;          // listing indexes, sorted
  };
  const std::string stem = "abcdefghijklmno";  // 15 bytes
  std::vector<Case> cases = {
      {"capitals before lowercase", {"a", "B"}, {1, 0}},
      {"digits as text", {"9", "10", "1"}, {2, 1, 0}},
      {"a prefix first", {"ab", "a b", "a"}, {2, 1, 0}},
      {"bytes above 0x7f after ASCII", {"\xC3\xA9", "z", "\xEF\xBC\x81", "Z"}, {3, 1, 0, 2}},
      {"a zero byte", {std::string("a\0b", 3), "a", std::string("a\0", 2)}, {1, 2, 0}},
      {"around the 16th byte",
       {stem + "q", stem + "p", stem + "pq", stem + "o", stem, stem + "pp", stem + std::string("p\0", 2)},
       {4, 3, 1, 6, 5, 2, 0}},
      {"past the 16th byte", {stem + "pqrstuvwxyZ", stem + "pqrstuvwxy", stem + "pqrstuvwxyY"}, {1, 2, 0}},
      {"equal bytes keep their listing order", {"s\xEF\xBF\xBD", "a", "s\xEF\xBF\xBD", "s\xEF\xBF\xBD"}, {1, 0, 2, 3}},
      {"empty name", {"b", "", "a"}, {1, 2, 0}},
      {"empty names keep their listing order too", {"", "a", "", ""}, {0, 2, 3, 1}},
  };
  // Past 16 names the sort is no longer a plain insertion sort, and its
  // partitioning moves equal names unless told their order.
  Case manyEqual{"many empty names keep their listing order", {}, {}};
  for (int i = 0; i < 40; ++i) {
    manyEqual.names.push_back("");
    manyEqual.order.push_back(i);
  }
  cases.push_back(manyEqual);
  for (const Case& c : cases) {
    NameList list(static_cast<std::uint32_t>(c.names.size()));
    std::vector<int> tags(c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      tags[i] = static_cast<int>(i);
      hostread::put(list.pool(), u8(c.names[i]), c.names[i].size());
      list.add(&tags[i]);
    }
    list.sort();
    std::vector<int> order;
    for (std::uint32_t i = 0; i < list.size(); ++i) order.push_back(*static_cast<int*>(list.tag(i)));
    EXPECT_EQ(order, c.order) << c.label;
  }
}

// Many names, long names and multi-byte names past the stack's room for
// names and keys: the pairs come out in byte order, each name whole.
TEST(Signature, ManyAndLongNamesGiveThePairsInByteOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {{"1000 names", {}}, {"names over 2048 bytes in all", {}}, {"long names", {}}};
  for (int i = 999; i >= 0; --i) cases[0].names.push_back("P" + std::to_string(i * 7919 % 1000));
  for (int i = 0; i < 40; ++i) cases[1].names.push_back(textOf("N\xE2\x82\xAC", 60 + i) + std::to_string(i));
  for (std::size_t n : {std::size_t{2047}, std::size_t{300}, std::size_t{5000}, std::size_t{2049}}) {
    cases[2].names.push_back(textOf("\xF0\x9F\x98\x80", n));
  }
  for (const Case& c : cases) {
    NameList list(static_cast<std::uint32_t>(c.names.size()));
    std::vector<std::size_t> tags(c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      tags[i] = i;
      hostread::put(list.pool(), u8(c.names[i]), c.names[i].size());
      list.add(&tags[i]);
    }
    list.sort();
    std::vector<std::string> sorted = c.names;
    std::stable_sort(sorted.begin(), sorted.end());
    SignatureText t;
    std::string expected;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      const std::string& name = c.names[*static_cast<std::size_t*>(list.tag(i))];
      EXPECT_EQ(name, sorted[i]) << c.label << ", place " << i;
      EXPECT_EQ(list.length(i), name.size()) << c.label << ", place " << i;
      list.putName(i, t);
      t.putByte('=');
      t.putByte('&');
      expected += name + "=&";
    }
    EXPECT_EQ(finish(t), digestOf(expected)) << c.label;
  }
}

// Whole numbers as the script writes them; every other number is left to the
// host, with nothing put.
TEST(Signature, WholeNumbersAreWrittenAsTheirDigits) {
  struct Case {
    double number;
    const char* written;  // nullptr: refused
  };
  const double exact = 9007199254740992.0;  // 2^53
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {-101, "-101"},
      {4294967296.0, "4294967296"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {exact - 1, "9007199254740991"},
      {exact, "9007199254740992"},
      {-exact, "-9007199254740992"},
      {exact + 2, nullptr},
      {1e21, nullptr},
      {0.5, nullptr},
      {-1.5, nullptr},
      {5e-324, nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {-std::numeric_limits<double>::infinity(), nullptr},
      {std::nan(""), nullptr},
  };
  for (const Case& c : cases) {
    SignatureText t;
    t.putByte('=');
    const bool written = tessavo::putWholeNumber(c.number, t);
    t.putByte('&');
    EXPECT_EQ(written, c.written != nullptr) << c.number;
    EXPECT_EQ(finish(t), digestOf(std::string("=") + (c.written ? c.written : "") + "&")) << c.number;
  }
}
