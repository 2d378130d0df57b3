// The frame operations every handler uses over the host: raising errors,
// reading script strings as text, converting values and making strings.
//
// The one way into the host's headers for the binding's files: a script
// error raised while the environment shuts down (a worker being terminated,
// the process exiting) has no script left to reach, and the wrapper is told
// here, for every file alike, to drop it instead of ending the process.
#ifndef TESSAVO_FRAME_H
#define TESSAVO_FRAME_H

#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#include <napi.h>

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "signature.h"

namespace tessavo {

// The null value; an empty value after a host failure.
inline napi_value nullValue(napi_env env) {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

// Raises the host's error for the host call that just failed. Must run before
// any other host call, which would replace the host's last-error record.
void raiseHostError(napi_env env);

// Raises a plain Error with `message` (and `code` as its code, where given)
// and yields null. When an exception is already pending from an earlier
// failure in the same call, that one stands: the host cannot hold two, and
// asking it to throw a second ends the process.
napi_value raise(napi_env env, const char* message, const char* code = nullptr);

// The host's type of a value; an empty value, or a failed query, counts as
// undefined.
inline napi_valuetype typeOf(napi_env env, napi_value value) {
  if (value == nullptr) return napi_undefined;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) {
    raiseHostError(env);
    return napi_undefined;
  }
  return type;
}

// True for an object or a function.
inline bool isObject(napi_env env, napi_value value) {
  const napi_valuetype type = typeOf(env, value);
  return type == napi_object || type == napi_function;
}

// Stack room for a text argument; a longer one is read once more into the
// heap.
constexpr std::size_t kArgumentRead = 4096;

// Stack room for one host read of a script string. Script texts can be the
// script's own secrets (a seed, a text to encipher), so the room is wiped as
// far as the host wrote into it when it goes, on every path.
template <std::size_t N>
class StackRead {
 public:
  // The bytes are written by the host before they are read: no zero-fill.
  // cppcheck-suppress uninitMemberVar
  StackRead() noexcept = default;
  StackRead(const StackRead&) = delete;
  StackRead& operator=(const StackRead&) = delete;
  ~StackRead() { secureWipe(bytes_, used_); }

  // Reads string `value`; the host's status (napi_string_expected, with
  // nothing raised, when it is not a string).
  napi_status read(napi_env env, napi_value value) noexcept {
    const napi_status status = napi_get_value_string_utf8(env, value, bytes_, N, &length_);
    if (status == napi_ok) used_ = length_ + 1;
    return status;
  }
  // The read was not cut short: more than a character's worth of room stayed
  // unused.
  bool whole() const noexcept { return length_ + kMaxSequence < N; }

  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(bytes_); }
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(bytes_); }
  std::size_t length() const noexcept { return length_; }

 private:
  char bytes_[N];
  std::size_t length_ = 0;
  std::size_t used_ = 0;  // bytes the host wrote, terminator included
};

// Reads the whole of string `value`, known to be longer than a stack read,
// into out after its first `base` bytes. False after a failure, with the
// host's error raised and out back at `base` bytes.
bool readLongText(napi_env env, napi_value value, ByteString& out, std::size_t base);

// Appends the UTF-8 bytes of script string `value` to out. Fails (and raises
// the host's error) when value is not a string, appending nothing.
//
// A short string takes one host read into a stack buffer and is copied from
// there; a longer one is read into out itself.
inline bool appendText(napi_env env, napi_value value, ByteString& out) {
  StackRead<kShortRead> text;
  if (text.read(env, value) != napi_ok) {
    raiseHostError(env);
    return false;
  }
  if (text.whole()) {
    out.insert(out.end(), text.data(), text.data() + text.length());
    return true;
  }
  return readLongText(env, value, out, out.size());
}

// A script string argument read as text without conversion. Texts up to a
// few KiB stay in a buffer on the stack; both kinds are wiped when the
// argument goes.
class TextArg {
 public:
  TextArg() noexcept = default;
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;

  // Reads a script string. Anything else raises the host's error and leaves
  // the text empty; the caller goes on with it.
  bool read(napi_env env, napi_value value) {
    const napi_status status = readString(env, value);
    if (status == napi_ok) return true;
    if (status == napi_string_expected) raiseHostError(env);
    return false;
  }

  // Reads value when it is a script string. napi_string_expected, with nothing
  // raised, when it is not; any other failure has raised the host's error.
  napi_status readString(napi_env env, napi_value value) {
    const napi_status status = small_.read(env, value);
    if (status != napi_ok) {
      if (status != napi_string_expected) raiseHostError(env);
      return status;
    }
    if (small_.whole()) return napi_ok;
    if (!readLongText(env, value, large_, 0)) return napi_generic_failure;
    isLarge_ = true;
    return napi_ok;
  }

  // The text's bytes, for changing them where they lie.
  std::uint8_t* data() noexcept { return isLarge_ ? large_.data() : small_.data(); }

  ByteSpan span() const noexcept { return isLarge_ ? ByteSpan(large_) : ByteSpan(small_.data(), small_.length()); }

 private:
  StackRead<kArgumentRead> small_;
  bool isLarge_ = false;
  ByteString large_;
};

// The script's own string conversion of any value, as a string value; null
// after a failure, with the host's error raised.
inline napi_value convertToText(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    raiseHostError(env);
    return nullptr;
  }
  return text;
}

// A plain loop the compiler runs sixteen bytes at a time.
constexpr bool isAscii(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any = static_cast<std::uint8_t>(any | p[i]);
  return (any & 0x80) == 0;
}

// A script string made from bytes with their explicit length, so that zero
// bytes survive; an empty value after a host failure.
//
// Bytes that are all ASCII mean the same in UTF-8 and in Latin-1, and the
// host makes a string from Latin-1 without decoding it, so such text (every
// digest, every cipher text, the public key) takes that way. Inline: it ends
// every call, and for the shortest calls its cost is most of theirs.
//
// `ascii` says whether the bytes are all ASCII, for bytes whose answer is
// known before the call (the public key's, taken when the module loads).
inline napi_value makeText(napi_env env, ByteSpan bytes, bool ascii) {
  napi_value result = nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data);
  const napi_status status = ascii ? napi_create_string_latin1(env, data, bytes.size, &result)
                                   : napi_create_string_utf8(env, data, bytes.size, &result);
  if (status != napi_ok) {
    raiseHostError(env);
    return nullptr;
  }
  return result;
}

inline napi_value makeText(napi_env env, ByteSpan bytes) {
  return makeText(env, bytes, isAscii(bytes.data, bytes.size));
}

template <std::size_t N>
ByteSpan literal(const char (&text)[N]) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text), N - 1};
}

// Puts script string `text`, too long for the room it was tried in, read
// whole on its own.
template <class Room>
napi_status putLongString(napi_env env, napi_value text, Room& out) {
  TextArg whole;
  if (!whole.read(env, text)) return napi_generic_failure;
  const ByteSpan bytes = whole.span();
  out.put(bytes.data, bytes.size);
  return napi_ok;
}

// Puts script string `text` into out, a room of the signature text (a
// Scratch or a SignatureText). napi_string_expected, with nothing raised,
// when it is not a string; any other failure has raised the host's error.
//
// The host writes a text that fits the room straight into it; a longer one
// is read again on its own.
template <class Room>
inline napi_status putString(napi_env env, napi_value text, Room& out) {
  napi_status status = napi_ok;
  const ReadEnd end = readInto(out, [&](std::uint8_t* at, std::size_t size, std::size_t& copied) {
    status = napi_get_value_string_utf8(env, text, reinterpret_cast<char*>(at), size, &copied);
    return status == napi_ok;
  });
  if (end == ReadEnd::kWhole) return napi_ok;
  if (end == ReadEnd::kFailed) {
    if (status != napi_string_expected) raiseHostError(env);
    return status;
  }
  return putLongString(env, text, out);
}

}  // namespace tessavo

#endif  // TESSAVO_FRAME_H
