// The signature text against a plain reference: names sorted by their bytes
// (equal ones in listing order), "name=value&" joined, the constant after
// them, ASCII capitals lowercased, MD5 of the whole. The names and values go
// into the rooms as the binding puts script strings (tests/cpp/host_read.h),
// of any length and any bytes, so reads are cut at every place; numbers take
// the whole-number writer, and those it refuses a stand-in text.
//
// Input layout (FuzzedDataProvider): the name count, the constant, then for
// each name its bytes, whether its value is a number, and the value.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host_read.h"
#include "md5.h"
#include "signature.h"

namespace {

const std::uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

struct Property {
  std::string name;
  bool isNumber;
  double number;
  std::string text;  // the value's text, as the reference writes it
};

// What the reference writes for a number: its digits where it is whole and
// at most 2^53 in size, else the stand-in the fuzzed builder also puts.
constexpr const char* kStandIn = "Stand-In";

std::string referenceNumber(double x) {
  if (std::isfinite(x) && std::floor(x) == x && std::fabs(x) <= 9007199254740992.0) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(x));
    return digits;
  }
  return kStandIn;
}

bool byteBefore(char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); }

std::string referenceDigest(std::vector<Property> properties, const std::string& constant) {
  std::stable_sort(properties.begin(), properties.end(), [](const Property& a, const Property& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), byteBefore);
  });
  std::string text;
  for (const Property& p : properties) text += p.name + "=" + p.text + "&";
  text += constant;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  tessavo::Md5Context md5;
  md5.update(bytesOf(text), text.size());
  md5.finalize();
  const tessavo::ByteString hex = md5.hexDigest();
  return std::string(hex.begin(), hex.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto count = provider.ConsumeIntegralInRange<std::uint32_t>(0, 48);
  const std::string constant = provider.ConsumeRandomLengthString(300);
  std::vector<Property> properties;
  for (std::uint32_t i = 0; i < count && provider.remaining_bytes() > 0; ++i) {
    Property p;
    p.name = provider.ConsumeRandomLengthString(2200);
    p.isNumber = provider.ConsumeBool();
    if (p.isNumber) {
      p.number = provider.ConsumeBool() ? static_cast<double>(provider.ConsumeIntegral<std::int64_t>() >> 9)
                                        : provider.ConsumeFloatingPoint<double>();
      p.text = referenceNumber(p.number);
    } else {
      p.number = 0;
      p.text = provider.ConsumeRandomLengthString(2200);
    }
    properties.push_back(std::move(p));
  }
  const auto listed = static_cast<std::uint32_t>(properties.size());

  tessavo::NameList list(listed);
  std::vector<std::uint32_t> tags(listed);
  for (std::uint32_t i = 0; i < listed; ++i) {
    tags[i] = i;
    hostread::put(list.pool(), bytesOf(properties[i].name), properties[i].name.size());
    list.add(&tags[i]);
  }
  list.sort();
  FUZZ_CHECK(list.size() == listed);

  tessavo::SignatureText text;
  for (std::uint32_t i = 0; i < listed; ++i) {
    const Property& p = properties[*static_cast<std::uint32_t*>(list.tag(i))];
    FUZZ_CHECK(list.length(i) == p.name.size());
    list.putName(i, text);
    text.putByte('=');
    if (!p.isNumber) {
      hostread::put(text, bytesOf(p.text), p.text.size());
    } else if (!tessavo::putWholeNumber(p.number, text)) {
      FUZZ_CHECK(p.text == kStandIn);
      hostread::put(text, bytesOf(p.text), p.text.size());
    }
    text.putByte('&');
  }
  text.put(bytesOf(constant), constant.size());
  char hex[tessavo::kDigestTextLength];
  text.finish(hex);

  FUZZ_CHECK(std::string(hex, sizeof hex) == referenceDigest(properties, constant));
  return 0;
}
