// Throughput of the core library alone, without the host: digest, base64,
// generator, block transform, buffer cipher and the unsealing of one built-in
// sized constant.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base64.h"
#include "bytes.h"
#include "md5.h"
#include "rc6util2/rc6util2.h"

namespace {

using tessavo::ByteString;

// Deterministic filler bytes (not text), so runs are comparable.
ByteString filler(std::size_t n) {
  ByteString b;
  b.resize(n);
  std::uint32_t x = 0x9e3779b9u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<std::uint8_t>(x);
  }
  return b;
}

// A seed of 32 characters in the built-in seed's shape; not a real one.
const ByteString& benchSeed() {
  static const ByteString seed = tessavo::toBytes("0F1E2D3C-4B5A-6978-8796-A5B4C3D2");
  return seed;
}

void BM_Md5(benchmark::State& state) {
  const ByteString input = filler(static_cast<std::size_t>(state.range(0)));
  char out[tessavo::kDigestTextLength];
  for (auto _ : state) {
    tessavo::md5HexInto(input.data(), input.size(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64Encode(benchmark::State& state) {
  const ByteString input = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ByteString text;
    if (tessavo::base64Encode(input.data(), input.size(), text) != nullptr) state.SkipWithError("refused");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20);

// The encoder alone, into a buffer made once: as the cipher's text front-end
// uses it. BM_Base64EncodeIntoPortable is the encoder without vector
// instructions, as processors without SSSE3 run it.
template <void (*kEncode)(const std::uint8_t*, std::size_t, std::uint8_t*) noexcept>
void BM_Base64EncodeInto(benchmark::State& state) {
  const ByteString input = filler(static_cast<std::size_t>(state.range(0)));
  ByteString text(tessavo::base64EncodedLength(input.size()));
  for (auto _ : state) {
    kEncode(input.data(), input.size(), text.data());
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EncodeInto<tessavo::base64EncodeInto>)->Name("BM_Base64EncodeInto")->Arg(1 << 20);
BENCHMARK(BM_Base64EncodeInto<tessavo::base64EncodeIntoPortable>)
    ->Name("BM_Base64EncodeIntoPortable")
    ->Arg(1 << 20);

// Bytes per second counted on the decoded side; 80 bytes are the 108
// characters of one sealed constant. BM_Base64DecodePortable is the decoder
// without vector instructions, which processors without SSSE3 and other
// architectures run.
template <tessavo::ByteString (*kDecode)(const std::uint8_t*, std::size_t)>
void BM_Base64Decode(benchmark::State& state) {
  const ByteString input = filler(static_cast<std::size_t>(state.range(0)));
  ByteString text;
  if (tessavo::base64Encode(input.data(), input.size(), text) != nullptr) {
    state.SkipWithError("refused");
    return;
  }
  for (auto _ : state) {
    ByteString bytes = kDecode(text.data(), text.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode<tessavo::base64Decode>)->Name("BM_Base64Decode")->Arg(80)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode<tessavo::base64DecodePortable>)
    ->Name("BM_Base64DecodePortable")
    ->Arg(80)
    ->Arg(1 << 20);

// Key-stream words: bytes per second of nextWord(), one word at a time, and
// of draw() in one-block-sized batches (the cipher's pattern: 1 + 2r + 4).
void BM_GeneratorNextWord(benchmark::State& state) {
  tessavo::WordGenerator gen(benchSeed().data());
  constexpr int kWords = 1024;
  for (auto _ : state) {
    std::uint32_t acc = 0;
    for (int i = 0; i < kWords; ++i) acc ^= gen.nextWord();
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWords * 4);
}
BENCHMARK(BM_GeneratorNextWord);

void BM_GeneratorDraw(benchmark::State& state) {
  tessavo::WordGenerator gen(benchSeed().data());
  std::uint32_t S[tessavo::kMaxKeyWords];
  std::int64_t words = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      const int rounds = tessavo::roundsFromWord(gen.nextWord());
      const std::size_t n = static_cast<std::size_t>(2 * rounds + 4);
      gen.draw(S, n);
      words += static_cast<std::int64_t>(n) + 1;
    }
    benchmark::DoNotOptimize(S);
    benchmark::ClobberMemory();
  }
  tessavo::secureWipe(S, sizeof S);
  state.SetBytesProcessed(words * 4);
}
BENCHMARK(BM_GeneratorDraw);

// Key words in long batches: the generator's own speed.
void BM_GeneratorDrawBatch(benchmark::State& state) {
  tessavo::WordGenerator gen(benchSeed().data());
  std::uint32_t words[1024];
  for (auto _ : state) {
    gen.draw(words, 1024);
    benchmark::DoNotOptimize(words);
    benchmark::ClobberMemory();
  }
  tessavo::secureWipe(words, sizeof words);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 4);
}
BENCHMARK(BM_GeneratorDrawBatch);

// One block, including its 2r + 5 draws.
template <bool kEncrypt>
void BM_Block(benchmark::State& state) {
  tessavo::WordGenerator gen(benchSeed().data());
  std::uint32_t block[4] = {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu};
  for (auto _ : state) {
    if (kEncrypt) {
      tessavo::rc6EncryptBlock(block, gen);
    } else {
      tessavo::rc6DecryptBlock(block, gen);
    }
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_Block<true>)->Name("BM_EncryptBlock");
BENCHMARK(BM_Block<false>)->Name("BM_DecryptBlock");

// Whole buffers with a fresh generator each time, as every text call does.
void BM_EncryptBytes(benchmark::State& state) {
  const ByteString plain = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tessavo::WordGenerator gen(benchSeed().data());
    ByteString cipher = tessavo::rc6EncryptBytes(plain, gen);
    benchmark::DoNotOptimize(cipher.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptBytes)->Arg(1 << 20);

void BM_DecryptBytes(benchmark::State& state) {
  const ByteString plain = filler(static_cast<std::size_t>(state.range(0)));
  ByteString cipher;
  {
    tessavo::WordGenerator gen(benchSeed().data());
    cipher = tessavo::rc6EncryptBytes(plain, gen);
  }
  for (auto _ : state) {
    tessavo::WordGenerator gen(benchSeed().data());
    ByteString back;
    if (tessavo::rc6DecryptBytes(cipher, gen, back) != nullptr) state.SkipWithError("refused");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptBytes)->Arg(1 << 20);

// The block transform alone over 1 MiB, by engine: the scalar pairs, and
// the vector lanes with the generator running between their rounds (the
// scalar rounds again where the processor has no lanes; see the label).
template <bool kEncrypt, tessavo::BlockEngine kEngine>
void BM_TransformBlocks(benchmark::State& state) {
  ByteString buf = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tessavo::WordGenerator gen(benchSeed().data());
    tessavo::rc6TransformBlocks(buf.data(), buf.size() / tessavo::kBlockBytes, gen, kEncrypt, kEngine);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  if (kEngine == tessavo::BlockEngine::kLanes && !tessavo::blockLanesAvailable()) {
    state.SetLabel("no lanes here: scalar rounds");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransformBlocks<true, tessavo::BlockEngine::kScalar>)->Name("BM_EncryptBlocks/scalar")->Arg(1 << 20);
BENCHMARK(BM_TransformBlocks<true, tessavo::BlockEngine::kLanes>)->Name("BM_EncryptBlocks/lanes")->Arg(1 << 20);
BENCHMARK(BM_TransformBlocks<false, tessavo::BlockEngine::kScalar>)->Name("BM_DecryptBlocks/scalar")->Arg(1 << 20);
BENCHMARK(BM_TransformBlocks<false, tessavo::BlockEngine::kLanes>)->Name("BM_DecryptBlocks/lanes")->Arg(1 << 20);

// Text front-ends over 1 MiB: the cipher plus base64.
void BM_Rc6EncryptText(benchmark::State& state) {
  const ByteString plain = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ByteString text;
    if (tessavo::rc6Encrypt(plain, benchSeed(), text) != nullptr) state.SkipWithError("refused");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc6EncryptText)->Arg(1 << 20);

// Unsealing one constant as the key and signature functions do at every
// call: rc6Decrypt of a 108-character text (80 cipher bytes) under a 32-byte
// seed.
void BM_UnsealConstant(benchmark::State& state) {
  const ByteString plain = tessavo::toBytes(
      "bench-constant-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOP");  // 70 bytes
  ByteString sealed;
  if (tessavo::rc6Encrypt(plain, benchSeed(), sealed) != nullptr || sealed.size() != 108) {
    state.SkipWithError("sealed text is not 108 characters");
    return;
  }
  for (auto _ : state) {
    ByteString constant;
    if (tessavo::rc6Decrypt(sealed, benchSeed(), constant) != nullptr) state.SkipWithError("refused");
    benchmark::DoNotOptimize(constant.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_UnsealConstant);

}  // namespace

BENCHMARK_MAIN();
