// tessavo-addon: registration, the ten script functions and the signature
// builder.
//
// Every handler takes the call information and returns one script value. Its
// own argument errors become a plain script Error and the handler returns
// null; a failed host call raises the host's error. No C++ exception leaves a
// handler: each one runs inside `guarded`, which turns a cipher failure (or an
// allocation failure) into a plain script Error carrying its message.
// A script error raised while the environment shuts down (a worker being
// terminated, the process exiting) has no script left to reach: the wrapper
// drops it instead of ending the process.
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#include <napi.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "base64.h"
#include "builtin_values.h"
#include "bytes.h"
#include "md5.h"
#include "rc6util2.h"

namespace tessavo {
namespace {

constexpr const char* kNeedOneArgument = "Need 1 argument";
constexpr const char* kNeedString = "Argument 1 need string";
constexpr const char* kNeedObject = "Argument 1 need object";
constexpr const char* kSignKeyTooShort = "Sign key is too short";
constexpr const char* kOutOfMemory = "Out of memory";

// ---------------------------------------------------------------------------
// Frame operations
// ---------------------------------------------------------------------------

napi_value nullValue(napi_env env) {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

// Raises the host's error for the host call that just failed. Must run before
// any other host call, which would replace the host's last-error record.
void raiseHostError(napi_env env) {
  Napi::Error::New(env).ThrowAsJavaScriptException();
}

// Raises a plain Error (no code) with `message` and yields null. When an
// exception is already pending from an earlier failure in the same call, that
// one stands: the host cannot hold two, and asking it to throw a second ends
// the process.
napi_value raise(napi_env env, const char* message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) {
    napi_value text = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok) {
      napi_fatal_error("Error::New", NAPI_AUTO_LENGTH, "napi_create_string_utf8", NAPI_AUTO_LENGTH);
    }
    if (napi_create_error(env, nullptr, text, &error) != napi_ok) {
      napi_fatal_error("Error::New", NAPI_AUTO_LENGTH, "napi_create_error", NAPI_AUTO_LENGTH);
    }
    // With no exception pending, napi_pending_exception means the environment
    // is shutting down and runs no more script: the error is dropped.
    const napi_status thrown = napi_throw(env, error);
    if (thrown != napi_ok && thrown != napi_pending_exception) {
      napi_fatal_error("Error::ThrowAsJavaScriptException", NAPI_AUTO_LENGTH, "napi_throw",
                       NAPI_AUTO_LENGTH);
    }
  }
  return nullValue(env);
}

// The host's type of a value; an empty value, or a failed query, counts as
// undefined.
napi_valuetype typeOf(napi_env env, napi_value value) {
  if (value == nullptr) return napi_undefined;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) {
    raiseHostError(env);
    return napi_undefined;
  }
  return type;
}

bool isObject(napi_env env, napi_value value) {
  const napi_valuetype type = typeOf(env, value);
  return type == napi_object || type == napi_function;
}

// A UTF-8 sequence the host writes is at most this long; a read that leaves
// at least this much room unused was not cut short.
constexpr std::size_t kMaxSequence = 4;
// Stack room for a text read in passing (a name, a value) and for a text
// argument; longer ones are read once more into the heap.
constexpr std::size_t kShortRead = 256;
constexpr std::size_t kArgumentRead = 4096;

// A plain loop the compiler runs sixteen bytes at a time.
bool isAscii(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any = static_cast<std::uint8_t>(any | p[i]);
  return (any & 0x80) == 0;
}

// Reads the whole of string `value`, known to be longer than a stack read,
// into out after its first `base` bytes.
//
// The string's length in UTF-16 units costs the host nothing to tell. Text
// that is all ASCII takes one byte per unit, so that much room is tried first;
// any other text is read again into room for its worst case, three bytes per
// unit. A read is whole when it filled exactly one byte per unit with ASCII
// bytes only: a read cut short at a longer character leaves fewer bytes or
// holds that character's lead bytes.
bool readLongText(napi_env env, napi_value value, ByteString& out, std::size_t base) {
  std::size_t units = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &units) != napi_ok) {
    raiseHostError(env);
    out.resize(base);
    return false;
  }
  std::size_t room = units + 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + room);
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(out.data() + base), room,
                                   &copied) != napi_ok) {
      raiseHostError(env);
      out.resize(base);
      return false;
    }
    if (attempt == 1 || (copied == units && isAscii(out.data() + base, copied))) {
      out.resize(base + copied);
      return true;
    }
    room = units * 3 + 1;
  }
  return true;  // not reached
}

// Appends the UTF-8 bytes of script string `value` to out. Fails (and raises
// the host's error) when value is not a string, appending nothing.
//
// A short string takes one host read into a stack buffer and is copied from
// there; a longer one is read into out itself. Callers pass script texts
// only (names, values, arguments), never a built-in value or a seed, so the
// stack copy needs no wipe; out, a ByteString, is wiped as always.
bool appendText(napi_env env, napi_value value, ByteString& out) {
  char stack[kShortRead];
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, stack, sizeof stack, &copied) != napi_ok) {
    raiseHostError(env);
    return false;
  }
  if (copied + kMaxSequence < sizeof stack) {
    out.insert(out.end(), stack, stack + copied);
    return true;
  }
  return readLongText(env, value, out, out.size());
}

// A script string argument read as text without conversion. Texts up to a
// few KiB stay in a buffer on the stack; both kinds are wiped when the
// argument goes.
class TextArg {
 public:
  // The stack buffer is written by the host before it is read: no zero-fill.
  // cppcheck-suppress uninitMemberVar
  TextArg() noexcept = default;
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  ~TextArg() { secureWipe(small_, smallUsed_); }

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
    std::size_t copied = 0;
    const napi_status status = napi_get_value_string_utf8(env, value, small_, sizeof small_, &copied);
    if (status != napi_ok) {
      if (status != napi_string_expected) raiseHostError(env);
      return status;
    }
    smallUsed_ = copied + 1;
    if (copied + kMaxSequence < sizeof small_) {
      smallLength_ = copied;
      return napi_ok;
    }
    if (!readLongText(env, value, large_, 0)) return napi_generic_failure;
    isLarge_ = true;
    return napi_ok;
  }

  // The text's bytes, for changing them where they lie.
  std::uint8_t* data() noexcept {
    return isLarge_ ? large_.data() : reinterpret_cast<std::uint8_t*>(small_);
  }

  ByteSpan span() const noexcept {
    return isLarge_ ? ByteSpan(large_)
                    : ByteSpan(reinterpret_cast<const std::uint8_t*>(small_), smallLength_);
  }

 private:
  char small_[kArgumentRead];
  std::size_t smallLength_ = 0;
  std::size_t smallUsed_ = 0;  // bytes the host wrote into small_, terminator included
  bool isLarge_ = false;
  ByteString large_;
};

// The script's own string conversion of any value, as a string value; null
// after a failure, with the host's error raised.
napi_value convertToText(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    raiseHostError(env);
    return nullptr;
  }
  return text;
}

// A script string made from bytes with their explicit length, so that zero
// bytes survive; an empty value after a host failure.
//
// Bytes that are all ASCII mean the same in UTF-8 and in Latin-1, and the
// host makes a string from Latin-1 without decoding it, so such text (every
// digest, every cipher text, the public key) takes that way.
napi_value makeText(napi_env env, ByteSpan bytes) {
  napi_value result = nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data);
  const napi_status status = isAscii(bytes.data, bytes.size)
                                 ? napi_create_string_latin1(env, data, bytes.size, &result)
                                 : napi_create_string_utf8(env, data, bytes.size, &result);
  if (status != napi_ok) {
    raiseHostError(env);
    return nullptr;
  }
  return result;
}

template <std::size_t N>
ByteSpan literal(const char (&text)[N]) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text), N - 1};
}

// Unseals a built-in constant for the length of one call.
ByteString unseal(ByteSpan sealed) { return rc6Decrypt(sealed, literal(builtin::cipherSeed)); }

static_assert(sizeof builtin::cipherSeed - 1 == kSeedLength, "the built-in seed is 32 bytes");
static_assert(sizeof builtin::sealedPlayConstant - 1 == 108, "sealed play constant: 5 blocks");
static_assert(sizeof builtin::sealedScoreConstant - 1 == 108, "sealed score constant: 5 blocks");
static_assert(sizeof builtin::sealedChatroomConstant - 1 == 108, "sealed chatroom constant: 5 blocks");
static_assert(sizeof builtin::sealedXdConstant - 1 == 64, "sealed xd constant: 3 blocks");
static_assert(sizeof builtin::publicKeyPem - 1 == 271, "the public key is 271 characters");
static_assert(builtin::signKeyOffsets[0] < builtin::signKeyOffsets[1], "exchange offsets increase");

// ---------------------------------------------------------------------------
// Signature builder
// ---------------------------------------------------------------------------

// An ASCII capital A to Z lowercased; every other byte as it is. Without a
// branch, so that a run of them becomes vector steps.
inline std::uint8_t lowerAscii(std::uint8_t c) noexcept {
  return static_cast<std::uint8_t>(c | (static_cast<std::uint8_t>(c - 'A') < 26 ? 0x20 : 0));
}

// Lowercases 16 bytes in place, as one vector step.
inline void lowercase16(std::uint8_t* p) noexcept {
  for (int i = 0; i < 16; ++i) p[i] = lowerAscii(p[i]);
}

// The same over n bytes. Lowercasing twice changes nothing, so a length that
// is not a multiple of 16 ends with a step over the last 16 bytes, which
// overlaps the one before.
void lowercaseAscii(std::uint8_t* p, std::size_t n) noexcept {
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i) p[i] = lowerAscii(p[i]);
    return;
  }
  for (std::size_t i = 0; i + 16 < n; i += 16) lowercase16(p + i);
  lowercase16(p + n - 16);
}

// Bytes written past the end of a room's kept bytes in the ordinary course:
// the host's terminator after a text, a name copied 16 bytes at once. A room
// wipes that far past its end without being told.
constexpr std::size_t kTrail = 16;

// Room for bytes: N of them on the stack, one heap block when they outgrow
// it. Everything written is wiped when the room goes: the stack bytes as far
// as they were ever written, the heap block by its allocator.
template <std::size_t N>
class Scratch {
 public:
  // The stack bytes are written before they are read: no zero-fill.
  // cppcheck-suppress uninitMemberVar
  Scratch() noexcept = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { secureWipe(stack_, std::min(N, std::max(touched_, size_ + kTrail))); }

  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Room for at least n more bytes after those kept, which may move.
  std::uint8_t* end(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  std::size_t room() const noexcept { return capacity_ - size_; }
  // Keeps the next n bytes.
  void commit(std::size_t n) noexcept { size_ += n; }
  // Bytes were written as far as n past the end, beyond kTrail.
  void wrote(std::size_t n) noexcept {
    if (data_ == stack_) touched_ = std::max(touched_, size_ + n);
  }
  void put(const std::uint8_t* p, std::size_t n) {
    std::memcpy(end(n), p, n);
    commit(n);
  }

 private:
  void grow(std::size_t n) {
    if (data_ == stack_) touched_ = std::max(touched_, size_ + kTrail);
    const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
    ByteString larger;
    larger.resize(capacity);
    std::memcpy(larger.data(), data_, size_);
    heap_.swap(larger);  // the block given up is wiped as `larger` goes
    data_ = heap_.data();
    capacity_ = capacity;
  }

  std::uint8_t stack_[N];
  std::uint8_t* data_ = stack_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  std::size_t touched_ = 0;
  ByteString heap_;
};

struct Key {
  napi_value name;     // the name as the host listed it
  std::size_t offset;  // its UTF-8 bytes in the name pool
  std::size_t length;
  // Its first 16 bytes, zero-padded, as two big-endian numbers: most names
  // are told apart by these alone, without a byte comparison.
  std::uint64_t head0;
  std::uint64_t head1;
};

constexpr std::size_t kKeyHead = 16;
static_assert(kKeyHead <= kTrail, "a name's first 16 bytes are read, and copied, where they lie");

std::uint64_t bigEndian64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The first 8 of the n bytes at p, zero-padded, as a big-endian number. The
// 8 bytes at p must be readable: the pool keeps 16 bytes after its last name.
std::uint64_t headWord(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint64_t mask = n >= 8 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> (8 * n));
  return bigEndian64(p) & mask;
}

// Byte order of the names, then listing order: distinct names can have
// equal bytes (every lone surrogate is written as U+FFFD), and those keep the
// order in which the host listed them, so the same object always gives the
// same signature. The names went into the pool in that order, so the earlier
// one has the smaller offset.
bool keyBefore(const std::uint8_t* pool, const Key& a, const Key& b) noexcept {
  if (a.head0 != b.head0) return a.head0 < b.head0;
  if (a.head1 != b.head1) return a.head1 < b.head1;
  // The first min(16, common) bytes are equal.
  const std::size_t common = std::min(a.length, b.length);
  if (common > kKeyHead) {
    const int order = std::memcmp(pool + a.offset + kKeyHead, pool + b.offset + kKeyHead, common - kKeyHead);
    if (order != 0) return order < 0;
  }
  return a.length != b.length ? a.length < b.length : a.offset < b.offset;
}

// The signature text on its way to the digest, gathered on the stack. When
// the room fills, its whole 64-byte blocks are lowercased and digested and
// the rest (less than a block) moves to the front. Everything the room ever
// held is wiped when it goes, the constant included.
class SignatureText {
 public:
  static constexpr std::size_t kRoom = 2048;

  // The bytes are written before they are read: no zero-fill.
  // cppcheck-suppress uninitMemberVar
  SignatureText() noexcept = default;
  SignatureText(const SignatureText&) = delete;
  SignatureText& operator=(const SignatureText&) = delete;
  ~SignatureText() { secureWipe(bytes_, std::min(kRoom, std::max(touched_, used_ + kTrail))); }

  void put(const std::uint8_t* p, std::size_t n) noexcept {
    while (n > kRoom - used_) {
      const std::size_t part = kRoom - used_;
      std::memcpy(bytes_ + used_, p, part);
      used_ = kRoom;
      makeRoom();
      p += part;
      n -= part;
    }
    std::memcpy(bytes_ + used_, p, n);
    used_ += n;
  }

  // Puts n <= 16 bytes at p, of which 16 are readable, in one copy.
  void putShort(const std::uint8_t* p, std::size_t n) noexcept {
    if (kRoom - used_ < kTrail) makeRoom();
    std::memcpy(bytes_ + used_, p, kTrail);
    used_ += n;
  }

  void putByte(std::uint8_t c) noexcept {
    if (used_ == kRoom) makeRoom();
    bytes_[used_++] = c;
  }

  // Room for at least n (at most kRoom - 63) bytes at the end.
  std::uint8_t* end(std::size_t n) noexcept {
    if (kRoom - used_ < n) makeRoom();
    return bytes_ + used_;
  }
  std::size_t room() const noexcept { return kRoom - used_; }
  // Keeps the next n bytes.
  void commit(std::size_t n) noexcept { used_ += n; }
  // Bytes were written as far as n past the end, beyond kTrail.
  void wrote(std::size_t n) noexcept { touched_ = std::max(touched_, used_ + n); }

  // The digest text of everything put.
  void finish(char* hex) noexcept {
    lowercaseAscii(bytes_, used_);
    digest_.finishHex(bytes_, used_, hex);
  }

 private:
  void makeRoom() noexcept {
    touched_ = std::max(touched_, std::min(kRoom, used_ + kTrail));
    const std::size_t whole = used_ / 64 * 64;
    if (whole == 0) return;
    lowercaseAscii(bytes_, whole);
    digest_.blocks(bytes_, whole / 64);
    used_ -= whole;
    std::memmove(bytes_, bytes_ + whole, used_);
  }

  std::uint8_t bytes_[kRoom];
  std::size_t used_ = 0;
  std::size_t touched_ = 0;  // bytes ever written, beyond used_ + kTrail
  Md5Blocks digest_;
};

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

// Puts script string `text` into out, a Scratch or a SignatureText.
// napi_string_expected, with nothing raised, when it is not a string; any
// other failure has raised the host's error.
//
// The host writes a text that fits the room straight into it; a longer one
// is read again on its own.
template <class Room>
inline napi_status putString(napi_env env, napi_value text, Room& out) {
  std::uint8_t* at = out.end(kShortRead);
  const std::size_t room = out.room();
  std::size_t copied = 0;
  const napi_status status = napi_get_value_string_utf8(env, text, reinterpret_cast<char*>(at), room, &copied);
  if (status != napi_ok) {
    if (status != napi_string_expected) raiseHostError(env);
    return status;
  }
  if (copied + kMaxSequence < room) {
    out.commit(copied);
    return napi_ok;
  }
  out.wrote(copied + 1);
  return putLongString(env, text, out);
}

// A number's string conversion, where it is a whole number of at most 2^53 in
// size: below that every whole number is a double of its own, so the
// shortest digits that give the number back are its decimal digits, and
// -0 gives "0". Other numbers are left to the host.
bool putWholeNumber(double number, SignatureText& out) noexcept {
  constexpr double kExact = 9007199254740992.0;  // 2^53, 16 digits
  constexpr std::uint64_t kExactDigitsLimit = 1000000000000000;  // 10^15
  if (!(number >= -kExact && number <= kExact)) return false;
  const auto whole = static_cast<std::int64_t>(number);
  if (static_cast<double>(whole) != number) return false;
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint64_t magnitude = whole < 0 ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
  std::size_t length = whole < 0 ? 2 : 1;
  for (std::uint64_t power = 10; power <= magnitude && power <= kExactDigitsLimit; power *= 10) ++length;
  // Written straight into the text, from the last digit back.
  std::uint8_t* const text = out.end(length);
  std::uint8_t* at = text + length;
  while (magnitude >= 100) {
    const std::size_t pair = static_cast<std::size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    at -= 2;
    at[0] = static_cast<std::uint8_t>(kPairs[pair]);
    at[1] = static_cast<std::uint8_t>(kPairs[pair + 1]);
  }
  if (magnitude >= 10) {
    at -= 2;
    at[0] = static_cast<std::uint8_t>(kPairs[magnitude * 2]);
    at[1] = static_cast<std::uint8_t>(kPairs[magnitude * 2 + 1]);
  } else {
    *--at = static_cast<std::uint8_t>('0' + magnitude);
  }
  if (whole < 0) text[0] = '-';
  out.commit(length);
  return true;
}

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

// Keys of objects up to this size are kept on the stack, and names up to
// this many bytes in all.
constexpr std::uint32_t kStackKeys = 32;
constexpr std::size_t kStackNames = 2048;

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

  // cppcheck-suppress uninitvar
  Key stackKeys[kStackKeys];
  std::unique_ptr<Key[]> heapKeys;
  if (count > kStackKeys) heapKeys.reset(new Key[count]);
  Key* const keys = count > kStackKeys ? heapKeys.get() : stackKeys;
  Scratch<kStackNames> pool;
  pool.end(std::size_t{count} * 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    if (napi_get_element(env, names, i, &name) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    const std::size_t offset = pool.size();
    const napi_status status = putString(env, name, pool);
    if (status != napi_ok) {
      if (status == napi_string_expected) raiseHostError(env);
      return nullValue(env);
    }
    keys[i].name = name;
    keys[i].offset = offset;
    keys[i].length = pool.size() - offset;
  }
  // Every name's first 16 bytes are readable, the last one's too.
  std::memset(pool.end(kKeyHead), 0, kKeyHead);
  const std::uint8_t* const bytes = pool.data();
  for (std::uint32_t i = 0; i < count; ++i) {
    Key& key = keys[i];
    const std::uint8_t* const name = bytes + key.offset;
    key.head0 = headWord(name, key.length);
    key.head1 = key.length > 8 ? headWord(name + 8, key.length - 8) : 0;
  }
  std::sort(keys, keys + count, [bytes](const Key& a, const Key& b) { return keyBefore(bytes, a, b); });

  SignatureText text;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Key& key = keys[i];
    // Read by the name value itself, so a name holding a zero character
    // finds its own property.
    napi_value value = nullptr;
    if (napi_get_property(env, object, key.name, &value) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    if (key.length <= kKeyHead) {
      text.putShort(bytes + key.offset, key.length);
    } else {
      text.put(bytes + key.offset, key.length);
    }
    text.putByte('=');
    if (!putValueText(env, value, text)) return nullValue(env);
    text.putByte('&');
  }
  text.put(constant.data, constant.size);

  char hex[kDigestTextLength];
  text.finish(hex);
  return makeText(env, {reinterpret_cast<const std::uint8_t*>(hex), sizeof hex});
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

// The digest's input is the caller's own text, not a value of the module's, so
// it is read without the wiping buffers: one host read on the stack, or for a
// long text one read into room for its worst case, which the host touches
// only as far as it writes.
napi_value md5Export(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1) return raise(env, kNeedOneArgument);
  napi_value input = info[0];
  char stack[kArgumentRead];
  std::size_t copied = 0;
  // The read itself is the type test: only a string can be read.
  const napi_status status = napi_get_value_string_utf8(env, input, stack, sizeof stack, &copied);
  if (status == napi_string_expected) return raise(env, kNeedString);
  if (status != napi_ok) {
    raiseHostError(env);
    return nullValue(env);
  }
  char digest[kDigestTextLength];
  if (copied + kMaxSequence < sizeof stack) {
    md5HexInto(reinterpret_cast<const std::uint8_t*>(stack), copied, digest);
  } else {
    std::size_t units = 0;
    if (napi_get_value_string_utf16(env, input, nullptr, 0, &units) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    const std::size_t room = units * 3 + 1;
    const std::unique_ptr<char[]> text(new char[room]);
    if (napi_get_value_string_utf8(env, input, text.get(), room, &copied) != napi_ok) {
      raiseHostError(env);
      return nullValue(env);
    }
    md5HexInto(reinterpret_cast<const std::uint8_t*>(text.get()), copied, digest);
  }
  return makeText(env, {reinterpret_cast<const std::uint8_t*>(digest), sizeof digest});
}

napi_value getPlaySignature(const Napi::CallbackInfo& info) {
  const ByteString constant = unseal(literal(builtin::sealedPlayConstant));
  return buildSignature(info, constant);
}

napi_value getScoreSignature(const Napi::CallbackInfo& info) {
  const ByteString constant = unseal(literal(builtin::sealedScoreConstant));
  return buildSignature(info, constant);
}

napi_value getChatroomSignKey(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_value parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    parts[i] = convertToText(env, info[i]);
    if (parts[i] == nullptr) return nullValue(env);
  }
  ByteString text = unseal(literal(builtin::sealedChatroomConstant));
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

  constexpr std::size_t first = builtin::signKeyOffsets[0];
  constexpr std::size_t second = builtin::signKeyOffsets[1];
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
  const ByteString seed = unseal(literal(builtin::sealedXdConstant));
  const ByteString cipherText = rc6Encrypt(text, seed);
  return makeText(env, cipherText);
}

napi_value getPK(const Napi::CallbackInfo& info) {
  return makeText(info.Env(), literal(builtin::publicKeyPem));
}

// Reads (text, seed) as script strings. A failed read leaves the host's error
// pending and the text empty; the cipher's own refusal then leaves that error
// standing.
template <ByteString (*Cipher)(ByteSpan, ByteSpan)>
napi_value cipherExport(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  TextArg text;
  TextArg seed;
  text.read(env, info[0]);
  seed.read(env, info[1]);
  const ByteString result = Cipher(text.span(), seed.span());
  return makeText(env, result);
}

// Writes one line per classification of the first argument and returns it.
// Writes one line of the type report to standard output in one write, so
// reports from several threads never mix within a line. Standard output may
// be a non-blocking pipe (Node makes it one once a worker thread starts): a
// full pipe is waited for, not dropped. A closed or failed standard output
// loses the line, and the call goes on.
void writeReportLine(const char* text, std::size_t n) {
#ifdef _WIN32
  std::cout.clear();
  std::cout.write(text, static_cast<std::streamsize>(n));
  std::cout.flush();
#else
  while (n > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, text, n);
    if (written > 0) {
      text += written;
      n -= static_cast<std::size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return;
    } else if (!(written < 0 && errno == EINTR)) {
      return;
    }
  }
#endif
}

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
  auto line = [](const char* label, bool value) {
    char text[32];
    const std::size_t n = std::strlen(label);
    std::memcpy(text, label, n);
    text[n] = value ? '1' : '0';
    text[n + 1] = '\n';
    writeReportLine(text, n + 2);
  };

  line("array: ", kind(napi_is_array));
  line("arraybuffer: ", kind(napi_is_arraybuffer));
  line("boolean: ", typeIs(napi_boolean));
  line("buffer: ", kind(napi_is_buffer));
  line("dataview: ", kind(napi_is_dataview));
  line("empty: ", info[0].IsEmpty());
  line("external: ", typeIs(napi_external));
  line("function: ", typeIs(napi_function));
  line("null: ", typeIs(napi_null));
  line("number: ", typeIs(napi_number));
  line("object: ", isObject(env, info[0]));
  line("promise: ", kind(napi_is_promise));
  line("string: ", typeIs(napi_string));
  line("symbol: ", typeIs(napi_symbol));
  line("typedarray: ", kind(napi_is_typedarray));
  line("undefined: ", typeIs(napi_undefined));
  return info[0];
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

using Handler = napi_value (*)(const Napi::CallbackInfo&);

// Runs a handler so that no C++ exception reaches the host: a failure with a
// message (the cipher's refusals) becomes a plain script Error and the call
// yields null.
#if defined(TESSAVO_LEAK_CONTROL_BYTES) && TESSAVO_LEAK_CONTROL_BYTES > 0
// Test-only control build (CMake option TESSAVO_LEAK_CONTROL_BYTES): every
// call leaks that many bytes, so that the soak test can show it sees a leak.
void* volatile leakControlSink;
#endif

template <Handler H>
Napi::Value guarded(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
#if defined(TESSAVO_LEAK_CONTROL_BYTES) && TESSAVO_LEAK_CONTROL_BYTES > 0
  leakControlSink = ::operator new(TESSAVO_LEAK_CONTROL_BYTES);
#endif
  try {
    return Napi::Value(env, H(info));
  } catch (const std::bad_alloc&) {
    return Napi::Value(env, raise(env, kOutOfMemory));
  } catch (const std::exception& e) {
    return Napi::Value(env, raise(env, e.what()));
  } catch (...) {
    return Napi::Value(env, raise(env, "Unknown failure"));
  }
}

struct Export {
  const char* name;
  Napi::Value (*handler)(const Napi::CallbackInfo&);
};

constexpr Export kExports[] = {
    {"getPK", guarded<getPK>},
    {"md5", guarded<md5Export>},
    {"getPlaySignature", guarded<getPlaySignature>},
    {"getScoreSignature", guarded<getScoreSignature>},
    {"getXD", guarded<getXD>},
    {"testRC6Decrypt", guarded<cipherExport<rc6Decrypt>>},
    {"testRC6Encrypt", guarded<cipherExport<rc6Encrypt>>},
    {"getSignKey", guarded<getSignKey>},
    {"getChatroomSignKey", guarded<getChatroomSignKey>},
    {"test", guarded<test>},
};

}  // namespace

// Publishes the ten functions on exports, in table order. Each is a host
// function without a name of its own whose handler record the host frees when
// it collects the function.
napi_value initModule(napi_env env, napi_value exports) {
  Napi::Object target(env, exports);
  for (const Export& row : kExports) {
    Napi::Function fn = Napi::Function::New(env, row.handler);
    // A failed creation has raised its error; the row stays unpublished and
    // the host reports the error to the loading script.
    if (fn.IsEmpty()) continue;
    target.Set(row.name, fn);
  }
  return exports;
}

}  // namespace tessavo

namespace {

napi_value registerAddon(napi_env env, napi_value exports) {
  return tessavo::initModule(env, exports);
}

napi_module addonModule = {
    NAPI_MODULE_VERSION,  // nm_version
    0,                    // nm_flags
    __FILE__,             // nm_filename
    registerAddon,        // nm_register_func
    "addon",              // nm_modname
    nullptr,              // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Load-time registration: hands the module record to the host while the
// module file is being loaded.
struct Registration {
  Registration() { napi_module_register(&addonModule); }
};
const Registration registration;

}  // namespace
