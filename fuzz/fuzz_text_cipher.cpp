// Text cipher properties, for arbitrary cipher text under arbitrary seeds.
//
// rc6Decrypt either refuses with exactly the message that its checks call for,
// in their order, or returns plain bytes P. Decrypting the same cipher bytes
// block by block, through the block transform alone, says which of the two
// must happen and what P must be. C, the cipher bytes, are what the plain
// reference decoder makes of the text: its longest leading run of alphabet
// characters, a lone last character dropped, padding or not. Then
// rc6Encrypt(P) under the same seed decodes to C itself when the decrypted
// last byte was a padding value 1 to 16. When it was 0 nothing was stripped
// (|P| == |C|), so the encryption pads P with one more whole block: it
// decodes to C followed by 16 more bytes. An empty P (C was one block of
// padding only) cannot go through rc6Encrypt, which refuses empty input; the
// buffer cipher must then give C for it.
//
// Input layout: byte 0 picks the seed length (32, unless its low three bits
// are 0, which gives 0 to 31 bytes, or 1, which gives 33 to 64); the seed
// bytes follow; the rest is the cipher text. The same text is also encrypted
// as plain text and must decrypt back to itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "base64.h"
#include "fuzz_check.h"
#include "rc6util2/rc6util2.h"

namespace {

using tessavo::ByteSpan;
using tessavo::ByteString;

// The message rc6Decrypt or rc6Encrypt refused with; empty when it wrote its
// result.
std::string refusal(const char* refused) {
  if (refused == nullptr) return {};
  const std::string message = refused;
  FUZZ_CHECK(!message.empty());
  return message;
}

const char* expectedCheck(ByteSpan input, ByteSpan seed) {
  if (input.empty() || seed.empty()) return tessavo::kErrInputOrSeedNull;
  if (seed.size != tessavo::kSeedLength) return tessavo::kErrSeedIllegal;
  return nullptr;
}

// Decrypts whole blocks with the block transform and one generator.
ByteString decryptBlocks(const fuzzref::Bytes& cipher, ByteSpan seed) {
  const ByteString bytes(cipher.begin(), cipher.end());
  tessavo::WordVector words(bytes.size() / 4);
  tessavo::bytesToWords(bytes, words);
  tessavo::WordGenerator gen(seed.data);
  for (std::size_t j = 0; j < words.size(); j += 4) tessavo::rc6DecryptBlock(&words[j], gen);
  ByteString plain(bytes.size());
  tessavo::wordsToBytes(words, plain);
  return plain;
}

void checkDecrypt(ByteSpan text, ByteSpan seed) {
  ByteString plain;
  const std::string refused = refusal(tessavo::rc6Decrypt(text, seed, plain));

  if (const char* check = expectedCheck(text, seed)) {
    FUZZ_CHECK(refused == check);
    return;
  }
  const fuzzref::Bytes cipher = fuzzref::decode(text.data, text.size);
  if (cipher.empty() || cipher.size() % tessavo::kBlockBytes != 0) {
    FUZZ_CHECK(refused == tessavo::kErrDecryptIllegal);
    return;
  }
  const ByteString decrypted = decryptBlocks(cipher, seed);
  const std::uint8_t v = decrypted.back();
  bool padded = v <= tessavo::kBlockBytes;
  for (std::size_t i = decrypted.size() - (padded ? v : 0); padded && i < decrypted.size(); ++i) {
    padded = decrypted[i] == v;
  }
  if (!padded) {
    FUZZ_CHECK(refused == tessavo::kErrDecryptIllegal);
    return;
  }
  FUZZ_CHECK(refused.empty());
  FUZZ_CHECK(plain.size() == decrypted.size() - v);
  FUZZ_CHECK(plain.empty() || std::memcmp(plain.data(), decrypted.data(), plain.size()) == 0);

  if (plain.empty()) {
    tessavo::WordGenerator gen(seed.data);
    FUZZ_CHECK(fuzzref::same(tessavo::rc6EncryptBytes(plain, gen), cipher));
    return;
  }
  ByteString reencrypted;
  FUZZ_CHECK(tessavo::rc6Encrypt(plain, seed, reencrypted) == nullptr);
  FUZZ_CHECK(fuzzref::same(reencrypted, fuzzref::encode(
      tessavo::base64Decode(reencrypted).data(), tessavo::base64Decode(reencrypted).size())));
  const fuzzref::Bytes again = fuzzref::decode(reencrypted.data(), reencrypted.size());
  if (v == 0) {
    FUZZ_CHECK(again.size() == cipher.size() + tessavo::kBlockBytes);
    FUZZ_CHECK(std::memcmp(again.data(), cipher.data(), cipher.size()) == 0);
  } else {
    FUZZ_CHECK(fuzzref::same(again, cipher));
  }
}

void checkEncrypt(ByteSpan text, ByteSpan seed) {
  ByteString cipherText;
  const std::string refused = refusal(tessavo::rc6Encrypt(text, seed, cipherText));
  if (const char* check = expectedCheck(text, seed)) {
    FUZZ_CHECK(refused == check);
    return;
  }
  FUZZ_CHECK(refused.empty());
  const std::size_t blocks = text.size / tessavo::kBlockBytes + 1;
  FUZZ_CHECK(cipherText.size() == tessavo::base64EncodedLength(blocks * tessavo::kBlockBytes));
  ByteString back;
  FUZZ_CHECK(tessavo::rc6Decrypt(cipherText, seed, back) == nullptr);
  FUZZ_CHECK(back.size() == text.size && std::memcmp(back.data(), text.data, text.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::size_t seedLength = tessavo::kSeedLength;
  if ((pick & 7) == 0) seedLength = pick >> 3;
  if ((pick & 7) == 1) seedLength = 33 + (pick >> 3);
  seedLength = std::min(seedLength, size - 1);
  // Heap copies of exactly their size, so that a read past either shows.
  const ByteString seed(data + 1, data + 1 + seedLength);
  const ByteString text(data + 1 + seedLength, data + size);
  checkDecrypt(text, seed);
  checkEncrypt(text, seed);
  return 0;
}
