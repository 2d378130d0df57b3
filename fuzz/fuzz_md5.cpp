// MD5 properties: a message fed to one context in updates of arbitrary sizes
// (empty ones included) digests exactly as the one-shot functions do; a second
// finalize changes nothing, and no digest text exists before the first.
//
// Input layout: the split sizes come from the end of the input (as
// FuzzedDataProvider takes integers), the message is what is left.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t splitCount = provider.ConsumeIntegralInRange<std::size_t>(1, 16);
  std::vector<std::size_t> splits;
  for (std::size_t i = 0; i < splitCount; ++i) {
    splits.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 200));
  }
  const std::vector<std::uint8_t> message = provider.ConsumeRemainingBytes<std::uint8_t>();

  char oneShot[tessavo::kDigestTextLength];
  tessavo::md5HexInto(message.data(), message.size(), oneShot);
  for (char c : oneShot) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  const tessavo::ByteString asBytes(message.begin(), message.end());
  const tessavo::ByteString viaHex = tessavo::md5Hex(asBytes);
  FUZZ_CHECK(viaHex.size() == sizeof oneShot && std::memcmp(viaHex.data(), oneShot, sizeof oneShot) == 0);

  tessavo::Md5Context ctx;
  std::size_t at = 0;
  for (std::size_t k = 0; at < message.size(); ++k) {
    const std::size_t take = std::min(splits[k % splits.size()], message.size() - at);
    ctx.update(message.data() + at, take);
    at += take;
    FUZZ_CHECK(ctx.hexDigest().empty());
    // Splits of size 0 only: make progress anyway.
    if (k > 4 * splits.size() && take == 0) {
      ctx.update(message.data() + at, 1);
      ++at;
    }
  }
  ctx.update(message.data(), 0);
  ctx.finalize();
  const tessavo::ByteString split = ctx.hexDigest();
  FUZZ_CHECK(split.size() == sizeof oneShot && std::memcmp(split.data(), oneShot, sizeof oneShot) == 0);
  ctx.finalize();
  FUZZ_CHECK(tessavo::asView(ctx.hexDigest()) == tessavo::asView(split));
  return 0;
}
