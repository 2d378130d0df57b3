// Floors for the benchmark script: what the fastest possible version of a
// module function would cost, measured in the same process.
//
//   empty()              a function made like the module's, returning a short
//                        string: the price of one call.
//   keyTextFloor()       the same, returning a 271-character Latin-1 string
//                        (the length of a 1024-bit key's PEM text): the
//                        price of a call that answers with the public key.
//   signatureFloor(obj)  exactly the host calls a signature has to make and
//                        nothing else: list the names, read each name, read,
//                        convert and read each value, make a 32-character
//                        result.
//   keyStream(seed, n)   the key stream the cipher draws for a buffer of n
//                        bytes (1 + 2r + 4 words per 16-byte block), with no
//                        rounds and no base64; returns a short string. Drawn
//                        block by block through the generator's interface.
//   keyStreamBatched(seed, n)
//                        the same words drawn in long batches and walked
//                        block by block: the generator at its own speed.
//   keyStreamText(seed, n, input, outChars)
//                        keyStreamBatched plus what the host charges any
//                        text function of these sizes: reading `input` (a
//                        string) and making a result of `outChars` Latin-1
//                        characters. No rounds, no base64.
//
// Built with the module's own settings, so a call here costs what a call
// into the module costs.
#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "rc6util2/rc6util2.h"

namespace {

constexpr char kResult[] = "0123456789abcdef0123456789abcdef";

napi_value text(napi_env env, const char* bytes, std::size_t length) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, bytes, length, &result);
  return result;
}

Napi::Value empty(const Napi::CallbackInfo& info) {
  return Napi::Value(info.Env(), text(info.Env(), "ok", 2));
}

Napi::Value keyTextFloor(const Napi::CallbackInfo& info) {
  static const std::vector<char> key(271, 'K');
  napi_value result = nullptr;
  napi_create_string_latin1(info.Env(), key.data(), key.size(), &result);
  return Napi::Value(info.Env(), result);
}

Napi::Value signatureFloor(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_value object = info[0];
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, object, &type) != napi_ok || (type != napi_object && type != napi_function)) {
    return Napi::Value(env, nullptr);
  }
  napi_value names = nullptr;
  std::uint32_t count = 0;
  if (napi_get_property_names(env, object, &names) != napi_ok ||
      napi_get_array_length(env, names, &count) != napi_ok) {
    return Napi::Value(env, nullptr);
  }
  // Names stay on the stack up to a size the benchmark uses; beyond that in
  // one allocation.
  constexpr std::uint32_t kOnStack = 1024;
  napi_value local[kOnStack];
  std::vector<napi_value> heap;
  napi_value* keys = local;
  if (count > kOnStack) {
    heap.resize(count);
    keys = heap.data();
  }
  char buffer[256];
  std::size_t copied = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (napi_get_element(env, names, i, &keys[i]) != napi_ok ||
        napi_get_value_string_utf8(env, keys[i], buffer, sizeof buffer, &copied) != napi_ok) {
      return Napi::Value(env, nullptr);
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value value = nullptr;
    napi_value valueText = nullptr;
    if (napi_get_property(env, object, keys[i], &value) != napi_ok ||
        napi_coerce_to_string(env, value, &valueText) != napi_ok ||
        napi_get_value_string_utf8(env, valueText, buffer, sizeof buffer, &copied) != napi_ok) {
      return Napi::Value(env, nullptr);
    }
  }
  return Napi::Value(env, text(env, kResult, sizeof kResult - 1));
}

// Reads (seed, byte count); false when they do not fit.
bool streamArgs(const Napi::CallbackInfo& info, char (&seed)[tessavo::kSeedLength + 8],
                std::size_t& blocks) {
  napi_env env = info.Env();
  std::size_t seedLength = 0;
  double bytes = 0;
  if (napi_get_value_string_utf8(env, info[0], seed, sizeof seed, &seedLength) != napi_ok ||
      seedLength != tessavo::kSeedLength || napi_get_value_double(env, info[1], &bytes) != napi_ok ||
      !(bytes >= 0)) {
    return false;
  }
  // The cipher pads every buffer with 1 to 16 bytes.
  blocks = static_cast<std::size_t>(bytes) / tessavo::kBlockBytes + 1;
  return true;
}

napi_value foldText(napi_env env, std::uint32_t fold) {
  static const char kHex[] = "0123456789abcdef";
  char out[8];
  for (int i = 0; i < 8; ++i) out[i] = kHex[(fold >> (28 - 4 * i)) & 15];
  return text(env, out, sizeof out);
}

Napi::Value keyStream(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  char seed[tessavo::kSeedLength + 8];
  std::size_t blocks = 0;
  if (!streamArgs(info, seed, blocks)) return Napi::Value(env, nullptr);
  tessavo::WordGenerator gen(reinterpret_cast<const std::uint8_t*>(seed));
  std::uint32_t S[tessavo::kMaxKeyWords];
  std::uint32_t fold = 0;
  for (std::size_t j = 0; j < blocks; ++j) {
    const int rounds = tessavo::roundsFromWord(gen.nextWord());
    const std::size_t n = static_cast<std::size_t>(2 * rounds + 4);
    gen.draw(S, n);
    fold ^= S[n - 1];
  }
  tessavo::secureWipe(S, sizeof S);
  tessavo::secureWipe(seed, sizeof seed);
  return Napi::Value(env, foldText(env, fold));
}

Napi::Value keyStreamBatched(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  char seed[tessavo::kSeedLength + 8];
  std::size_t blocks = 0;
  if (!streamArgs(info, seed, blocks)) return Napi::Value(env, nullptr);
  tessavo::WordGenerator gen(reinterpret_cast<const std::uint8_t*>(seed));
  constexpr std::size_t kWords = 1024;
  std::uint32_t words[kWords];
  std::size_t pos = kWords;
  std::uint32_t fold = 0;
  for (std::size_t j = 0; j < blocks; ++j) {
    if (kWords - pos < 1 + tessavo::kMaxKeyWords) {
      const std::size_t left = kWords - pos;
      std::memmove(words, words + pos, left * sizeof(std::uint32_t));
      gen.draw(words + left, kWords - left);
      pos = 0;
    }
    const int rounds = tessavo::roundsFromWord(words[pos]);
    pos += static_cast<std::size_t>(2 * rounds + 5);
    fold ^= words[pos - 1];
  }
  tessavo::secureWipe(words, sizeof words);
  tessavo::secureWipe(seed, sizeof seed);
  return Napi::Value(env, foldText(env, fold));
}

Napi::Value keyStreamText(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  std::size_t inLength = 0;
  double outChars = 0;
  if (napi_get_value_string_utf8(env, info[2], nullptr, 0, &inLength) != napi_ok ||
      napi_get_value_double(env, info[3], &outChars) != napi_ok || !(outChars >= 0)) {
    return Napi::Value(env, nullptr);
  }
  std::vector<char> in(inLength + 1);
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, info[2], in.data(), in.size(), &copied) != napi_ok) {
    return Napi::Value(env, nullptr);
  }
  const Napi::Value fold = keyStreamBatched(info);
  if (fold.IsNull()) return fold;
  std::vector<char> out(static_cast<std::size_t>(outChars), static_cast<char>('A' + (copied & 7)));
  return Napi::Value(env, [&] {
    napi_value result = nullptr;
    napi_create_string_latin1(env, out.data(), out.size(), &result);
    return result;
  }());
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("empty", Napi::Function::New(env, empty));
  exports.Set("keyTextFloor", Napi::Function::New(env, keyTextFloor));
  exports.Set("signatureFloor", Napi::Function::New(env, signatureFloor));
  exports.Set("keyStream", Napi::Function::New(env, keyStream));
  exports.Set("keyStreamBatched", Napi::Function::New(env, keyStreamBatched));
  exports.Set("keyStreamText", Napi::Function::New(env, keyStreamText));
  return exports;
}

}  // namespace

NODE_API_MODULE(tessavo_bench, init)
