#include "handlers.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base64.h"
#include "builtin_room.h"
#include "builtin_values.h"
#include "md5.h"
#include "rc6util2/rc6util2.h"
#include "signature.h"
#include "type_report.h"

// The module's values room (builtin_room.h), as the seal step filled it, in
// its own section of the file. A module made from a prebuilt file carries
// other bytes here: the ones a tool wrote into its copy of the file. It has
// the name the WebAssembly build exports its address by (C linkage), and no
// other name; nothing outside the module sees it.
extern "C" {
TESSAVO_ROOM_BEGIN
alignas(8) TESSAVO_ROOM_PLACE extern constexpr std::uint8_t tessavo_room[tessavo::room::kSize] = TESSAVO_BUILTIN_ROOM;
TESSAVO_ROOM_END
}

namespace tessavo {
namespace {

constexpr const char* kNeedOneArgument = "Need 1 argument";
constexpr const char* kNeedString = "Argument 1 need string";
constexpr const char* kNeedObject = "Argument 1 need object";
constexpr const char* kSignKeyTooShort = "Sign key is too short";

// ---------------------------------------------------------------------------
// The values room
// ---------------------------------------------------------------------------

// The room in its section (above), by the name the code below reads it by.
constexpr const std::uint8_t* kRoom = tessavo_room;

static_assert(TESSAVO_BUILTIN_ROOM_SIZE == room::kSize, "the generated room has the room's size");
static_assert(room::kSeedSize == kSeedLength, "the room's seed is a cipher seed");
static_assert(room::fault(kRoom) == nullptr,
              "the generated room holds a seed of 32 bytes, sealed constants of 5 and 3 blocks, the PEM text of an "
              "RSA key of 1024, 2048, 3072 or 4096 bits and increasing sign-key offsets, under its checksum");

// What the handlers need of the room, taken from its bytes once, as the
// module is loaded (they cannot change after that): the fault its checks
// find, the view of its fields, and whether the public key is all ASCII, so
// that a call reads a few words and never walks the room again.
struct LoadedRoom {
  const char* fault;
  room::Values values;
  bool pemIsAscii;
};

constexpr LoadedRoom loadRoom(const std::uint8_t* bytes, const std::uint8_t* magicKey) {
  const char* fault = room::fault(bytes, magicKey);
  if (fault != nullptr) return {fault, {}, false};
  const room::Values values = room::valuesOf(bytes);
  return {nullptr, values, isAscii(values.pem, values.pemLength)};
}

#ifndef TESSAVO_TEST_CONTROL_FOLDED_ROOM
// The room is read through this pointer, whose value the compiler must load
// and cannot know: nothing of the room's bytes, its checks or its lengths is
// folded into the code, so the room's bytes in the file are the ones in use.
const std::uint8_t* const volatile roomAddress = kRoom;
// The key the magic is held to (builtin_room.h) is read the same way, so that
// the compiler can fold neither the key nor the sums into the magic's bytes.
const std::uint8_t* const volatile magicKeyAddress = room::kMagicKey;

const LoadedRoom loaded = loadRoom(roomAddress, magicKeyAddress);
#else
// Tests only: the room as the build left it, taken at compile time, which a
// module with another room sealed into its file must be seen to miss.
constexpr LoadedRoom loaded = loadRoom(kRoom, room::kMagicKey);
#endif

// The fields of the room for one call, or null with the call's script Error
// raised: a damaged room gives no answer at all, never a wrong one.
void raiseDamagedRoom(napi_env env);

const room::Values* builtinValues(napi_env env) {
  if (loaded.fault != nullptr) {
    raiseDamagedRoom(env);
    return nullptr;
  }
  return &loaded.values;
}

// Out of the handlers' way: only a damaged room comes here.
void raiseDamagedRoom(napi_env env) {
  raise(env, (std::string("The module's built-in values are damaged: ") + loaded.fault).c_str());
}

// A cipher's refusal as the call's script Error. A seed of the wrong length
// carries a code a script can tell it apart by, its message as it stands.
constexpr const char* kCodeSeedIllegal = "ERR_TESSAVO_ADDON_SEED_LENGTH";

napi_value raiseRefusal(napi_env env, const char* refused) {
  return raise(env, refused, std::strcmp(refused, kErrSeedIllegal) == 0 ? kCodeSeedIllegal : nullptr);
}

// Unseals a built-in constant for the length of one call into `constant`, or
// false with the cipher's refusal raised.
bool unseal(napi_env env, const room::Values& values, const std::uint8_t* sealed, std::size_t size,
            ByteString& constant) {
  const char* refused = rc6Decrypt(ByteSpan(sealed, size), ByteSpan(values.seed, room::kSeedSize), constant);
  if (refused != nullptr) raiseRefusal(env, refused);
  return refused == nullptr;
}

// ---------------------------------------------------------------------------
// The parameter-object signature: the binding's part
// ---------------------------------------------------------------------------

// Puts the string conversion of `value`. A string is its own conversion and
// is read at once; a whole number is written here; only other values go
// through the script's conversion first. False after a failure, with the
// host's error raised.
bool putValueText(napi_env env, napi_value value, SignatureText& out) {
  napi_status status = putString(env, value, out);
  if (status == napi_string_expected) {
    double number = 0;
    if (napi_get_value_double(env, value, &number) == napi_ok && putWholeNumber(number, out)) return true;
    napi_value valueText = convertToText(env, value);
    if (valueText == nullptr) return false;
    status = putString(env, valueText, out);
    if (status == napi_string_expected) raiseHostError(env);
  }
  return status == napi_ok;
}

// md5 of: the object's enumerable string-keyed properties (own and inherited)
// sorted by the bytes of their names, each written name "=" value "&", then
// the constant; the whole text lowercased (ASCII only).
napi_value buildSignature(const Napi::CallbackInfo& info, ByteSpan constant) {
  napi_env env = info.Env();
  if (info.Length() < 1) return raise(env, kNeedOneArgument);
  napi_value object = info[0];
  if (!isObject(env, object)) return raise(env, kNeedObject);

  napi_value names = nullptr;
  if (napi_get_property_names(env, object, &names) != napi_ok) {
    raiseHostError(env);
    return nullValue(env);
  }
  std::uint32_t count = 0;
  if (napi_get_array_length(env, names, &count) != napi_ok) {
    raiseHostError(env);
    return nullValue(env);
  }

  NameList list(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    if (napi_get_element(env, names, i, &name) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    const napi_status status = putString(env, name, list.pool());
    if (status != napi_ok) {
      if (status == napi_string_expected) raiseHostError(env);
      return nullValue(env);
    }
    list.add(name);
  }
  list.sort();

  SignatureText text;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Read by the name value itself, so a name holding a zero character
    // finds its own property.
    napi_value value = nullptr;
    if (napi_get_property(env, object, static_cast<napi_value>(list.tag(i)), &value) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    list.putName(i, text);
    text.putByte('=');
    if (!putValueText(env, value, text)) return nullValue(env);
    text.putByte('&');
  }
  text.put(constant.data, constant.size);

  char hex[kDigestTextLength];
  text.finish(hex);
  return makeText(env, {reinterpret_cast<const std::uint8_t*>(hex), sizeof hex});
}

// The signature under the built-in constant `sealed`, unsealed for the call.
napi_value buildSignature(const Napi::CallbackInfo& info, const std::uint8_t* room::Values::*sealed) {
  napi_env env = info.Env();
  const room::Values* values = builtinValues(env);
  ByteString constant;
  if (values == nullptr || !unseal(env, *values, values->*sealed, room::kSealedSize, constant)) {
    return nullValue(env);
  }
  return buildSignature(info, constant);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

// The digest's input takes one host read on the stack, wiped like every
// stack copy of a script text. A long text is read once more into room for
// its worst case, which the host touches only as far as it writes; that heap
// block is the caller's own text and is released unwiped, so that long
// digests run at the digest's own speed.
napi_value md5Export(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1) return raise(env, kNeedOneArgument);
  napi_value input = info[0];
  StackRead<kArgumentRead> text;
  // The read itself is the type test: only a string can be read.
  const napi_status status = text.read(env, input);
  if (status == napi_string_expected) return raise(env, kNeedString);
  if (status != napi_ok) {
    raiseHostError(env);
    return nullValue(env);
  }
  char digest[kDigestTextLength];
  if (text.whole()) {
    md5HexInto(text.data(), text.length(), digest);
  } else {
    std::size_t units = 0;
    if (napi_get_value_string_utf16(env, input, nullptr, 0, &units) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    const std::size_t room = units * 3 + 1;
    const std::unique_ptr<char[]> whole(new char[room]);
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, input, whole.get(), room, &copied) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    md5HexInto(reinterpret_cast<const std::uint8_t*>(whole.get()), copied, digest);
  }
  return makeText(env, {reinterpret_cast<const std::uint8_t*>(digest), sizeof digest});
}

napi_value getPlaySignature(const Napi::CallbackInfo& info) {
  return buildSignature(info, &room::Values::sealedPlay);
}

napi_value getScoreSignature(const Napi::CallbackInfo& info) {
  return buildSignature(info, &room::Values::sealedScore);
}

napi_value getChatroomSignKey(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_value parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    parts[i] = convertToText(env, info[i]);
    if (parts[i] == nullptr) return nullValue(env);
  }
  const room::Values* values = builtinValues(env);
  ByteString text;
  if (values == nullptr || !unseal(env, *values, values->sealedChatroom, room::kSealedSize, text)) {
    return nullValue(env);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 3) text.push_back('4');
    if (!appendText(env, parts[i], text)) return nullValue(env);
  }
  char digest[kDigestTextLength];
  md5HexInto(text.data(), text.size(), digest);
  return makeText(env, {reinterpret_cast<const std::uint8_t*>(digest), sizeof digest});
}

napi_value getSignKey(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  TextArg text;
  text.read(env, info[0]);
  const ByteSpan encoded = text.span();
  ByteString key = base64Decode(encoded.data, encoded.size);

  const room::Values* values = builtinValues(env);
  if (values == nullptr) return nullValue(env);
  const std::size_t first = values->signKeyOffsets[0];
  const std::size_t second = values->signKeyOffsets[1];
  const std::size_t n = key.size();
  if (n < second + 1) return raise(env, kSignKeyTooShort);
  std::swap(key[first], key[n - 1 - first]);
  std::swap(key[second], key[n - 1 - second]);

  napi_value array = nullptr;
  if (napi_create_array_with_length(env, n, &array) != napi_ok) {
    raiseHostError(env);
    return nullValue(env);
  }
  for (std::size_t i = 0; i < n; ++i) {
    napi_value byte = nullptr;
    if (napi_create_double(env, key[i], &byte) != napi_ok ||
        napi_set_element(env, array, static_cast<std::uint32_t>(i), byte) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
  }
  return array;
}

napi_value getXD(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_value first = convertToText(env, info[0]);
  if (first == nullptr) return nullValue(env);
  ByteString text;
  if (!appendText(env, info[1], text)) return nullValue(env);
  append(text, "##");
  if (!appendText(env, first, text)) return nullValue(env);
  const room::Values* values = builtinValues(env);
  ByteString seed;
  if (values == nullptr || !unseal(env, *values, values->sealedXd, room::kSealedXdSize, seed)) {
    return nullValue(env);
  }
  ByteString cipherText;
  if (const char* refused = rc6Encrypt(text, seed, cipherText)) return raiseRefusal(env, refused);
  return makeText(env, cipherText);
}

napi_value getPK(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  const room::Values* values = builtinValues(env);
  if (values == nullptr) return nullValue(env);
  return makeText(env, ByteSpan(values->pem, values->pemLength), loaded.pemIsAscii);
}

namespace {

// Reads (text, seed) as script strings. A failed read leaves the host's error
// pending and the text empty; the cipher's own refusal then leaves that error
// standing.
template <const char* (*Cipher)(ByteSpan, ByteSpan, ByteString&)>
napi_value cipherExport(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  TextArg text;
  TextArg seed;
  text.read(env, info[0]);
  seed.read(env, info[1]);
  ByteString result;
  if (const char* refused = Cipher(text.span(), seed.span(), result)) return raiseRefusal(env, refused);
  return makeText(env, result);
}

}  // namespace

napi_value testRC6Decrypt(const Napi::CallbackInfo& info) { return cipherExport<rc6Decrypt>(info); }

napi_value testRC6Encrypt(const Napi::CallbackInfo& info) { return cipherExport<rc6Encrypt>(info); }

napi_value test(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  using KindTest = napi_status (*)(napi_env, napi_value, bool*);
  auto kind = [&](KindTest query) {
    napi_value value = info[0];
    if (value == nullptr) return false;
    bool result = false;
    if (query(env, value, &result) != napi_ok) {
      raiseHostError(env);
      return false;
    }
    return result;
  };
  auto typeIs = [&](napi_valuetype wanted) { return typeOf(env, info[0]) == wanted; };
  writeReportLine("array: ", kind(napi_is_array));
  writeReportLine("arraybuffer: ", kind(napi_is_arraybuffer));
  writeReportLine("boolean: ", typeIs(napi_boolean));
  writeReportLine("buffer: ", kind(napi_is_buffer));
  writeReportLine("dataview: ", kind(napi_is_dataview));
  writeReportLine("empty: ", info[0].IsEmpty());
  writeReportLine("external: ", typeIs(napi_external));
  writeReportLine("function: ", typeIs(napi_function));
  writeReportLine("null: ", typeIs(napi_null));
  writeReportLine("number: ", typeIs(napi_number));
  writeReportLine("object: ", isObject(env, info[0]));
  writeReportLine("promise: ", kind(napi_is_promise));
  writeReportLine("string: ", typeIs(napi_string));
  writeReportLine("symbol: ", typeIs(napi_symbol));
  writeReportLine("typedarray: ", kind(napi_is_typedarray));
  writeReportLine("undefined: ", typeIs(napi_undefined));
  return info[0];
}

}  // namespace tessavo
