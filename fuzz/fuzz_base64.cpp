// Base64 codec properties:
// - decoding reads nothing past its input (the input sits in a heap block of
//   exactly its size, so AddressSanitizer catches any read beyond it) and
//   gives what the plain reference decoder gives;
// - encoding writes canonical padded base64, and decoding it gives the input
//   back.
#include <cstdint>
#include <cstring>
#include <memory>

#include "base64.h"
#include "fuzz_check.h"

namespace {

// A heap copy of exactly n bytes, with no slack behind the last one.
std::unique_ptr<std::uint8_t[]> exactCopy(const std::uint8_t* data, std::size_t n) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n]);
  if (n != 0) std::memcpy(copy.get(), data, n);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessavo::ByteString;
  const auto input = exactCopy(data, size);

  // Arbitrary text through the lenient decoder.
  const ByteString decoded = tessavo::base64Decode(input.get(), size);
  FUZZ_CHECK(fuzzref::same(decoded, fuzzref::decode(input.get(), size)));
  const ByteString asString(input.get(), input.get() + size);
  FUZZ_CHECK(fuzzref::same(tessavo::base64Decode(asString), decoded));
  // The decoder without vector instructions agrees (this processor may run
  // the vector one above).
  FUZZ_CHECK(fuzzref::same(tessavo::base64DecodePortable(input.get(), size), decoded));

  // Arbitrary bytes through the encoder and back.
  ByteString encoded;
  FUZZ_CHECK(tessavo::base64Encode(input.get(), size, encoded) == nullptr);
  FUZZ_CHECK(encoded.size() == tessavo::base64EncodedLength(size));
  FUZZ_CHECK(fuzzref::same(encoded, fuzzref::encode(input.get(), size)));
  ByteString portable(encoded.size());
  tessavo::base64EncodeIntoPortable(input.get(), size, portable.data());
  FUZZ_CHECK(fuzzref::same(portable, encoded));
  const auto encodedCopy = exactCopy(encoded.data(), encoded.size());
  const ByteString back = tessavo::base64Decode(encodedCopy.get(), encoded.size());
  FUZZ_CHECK(back.size() == size);
  FUZZ_CHECK(size == 0 || std::memcmp(back.data(), input.get(), size) == 0);

  // What the decoder kept encodes to text that decodes to the same bytes.
  ByteString again;
  FUZZ_CHECK(tessavo::base64Encode(decoded.data(), decoded.size(), again) == nullptr);
  FUZZ_CHECK(fuzzref::same(tessavo::base64Decode(again), decoded));
  return 0;
}
