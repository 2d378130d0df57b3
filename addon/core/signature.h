// The signature text of a parameter object, without the host: the names
// sorted by their bytes, the pairs and the constant gathered, lowercased
// (ASCII only) and digested.
//
// The binding feeds it. It lists the object's names into a NameList, which
// sorts them; then it puts each pair (name "=" value text "&") and the
// constant into a SignatureText, which gives the digest text. Script strings
// go straight into the rooms of both through readInto, with a read that
// writes the way the host writes a string's UTF-8 form.
#ifndef TESSAVO_SIGNATURE_H
#define TESSAVO_SIGNATURE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bytes.h"
#include "md5.h"

namespace tessavo {

// A UTF-8 sequence is at most this long: a read that leaves at least this
// much room unused was not cut short.
constexpr std::size_t kMaxSequence = 4;
// Room a text read in passing is offered at least; a longer one is read once
// more on its own.
constexpr std::size_t kShortRead = 256;
// Bytes written past the end of a room's kept bytes in the ordinary course:
// the host's terminator after a text, a name copied 16 bytes at once. A room
// wipes that far past its end without being told.
constexpr std::size_t kTrail = 16;

// Lowercases the ASCII capitals A to Z among n bytes at p, in place; every
// other byte stays, each byte of a multi-byte sequence included.
void lowercaseAscii(std::uint8_t* p, std::size_t n) noexcept;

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

// How a read into a room ended.
enum class ReadEnd {
  kFailed,  // the read itself failed; nothing kept
  kWhole,   // the text is kept at the room's end
  kCut,     // the text did not fit; nothing kept, so it is to be put whole
};

// Reads a text into the end of `out` (a Scratch or a SignatureText), offering
// it all the room there is, kShortRead bytes at least. read(at, size, copied)
// must write as the host writes a string's UTF-8 form into a buffer of size
// bytes: whole characters only, at most size - 1 bytes of them and a
// terminator, their count in copied; false when it fails.
//
// A text is whole only when more than one character's worth of room stayed
// unused: a character that does not fit is left out with all of its bytes,
// so a read cut short can end up to kMaxSequence bytes before the end.
template <class Room, class Read>
inline ReadEnd readInto(Room& out, Read&& read) {
  std::uint8_t* const at = out.end(kShortRead);
  const std::size_t room = out.room();
  std::size_t copied = 0;
  if (!read(at, room, copied)) return ReadEnd::kFailed;
  if (copied + kMaxSequence < room) {
    out.commit(copied);
    return ReadEnd::kWhole;
  }
  out.wrote(copied + 1);
  return ReadEnd::kCut;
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
  ~SignatureText();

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

  // The 32 digest characters of everything put, lowercased, written to hex.
  void finish(char* hex) noexcept;

 private:
  void makeRoom() noexcept;

  std::uint8_t bytes_[kRoom];
  std::size_t used_ = 0;
  std::size_t touched_ = 0;  // bytes ever written, beyond used_ + kTrail
  Md5Blocks digest_;
};

// Puts a number's string conversion where the number is whole and at most
// 2^53 in size: below that every whole number is a double of its own, so the
// shortest digits that give the number back are its decimal digits, and -0
// gives "0". False, with nothing put, for every other number: its text is
// the host's to write.
bool putWholeNumber(double number, SignatureText& out) noexcept;

// The names of a parameter object: filled in the order the host lists them,
// then sorted by their bytes. Each name carries a tag of the caller's (the
// binding's handle of the name).
class NameList {
 public:
  // Names of objects up to this many are kept on the stack, and their bytes
  // up to this many in all.
  static constexpr std::uint32_t kStackNames = 32;
  static constexpr std::size_t kStackBytes = 2048;

  // A list for `count` names.
  explicit NameList(std::uint32_t count);
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // The room the next name's bytes go into (readInto, put).
  Scratch<kStackBytes>& pool() noexcept { return pool_; }
  // Keeps the bytes put into the pool since the last name as the next name.
  // At most `count` names.
  void add(void* tag) noexcept;

  // Sorts the names by their bytes, unsigned, a proper prefix first; names
  // with equal bytes (the host writes every lone surrogate as U+FFFD) keep
  // the order in which they were added, so the same object always gives the
  // same text.
  void sort();

  std::uint32_t size() const noexcept { return added_; }
  void* tag(std::uint32_t i) const noexcept { return keys_[i].tag; }
  std::size_t length(std::uint32_t i) const noexcept { return keys_[i].length; }
  // Puts the bytes of name i into out.
  void putName(std::uint32_t i, SignatureText& out) noexcept {
    const Key& key = keys_[i];
    const std::uint8_t* const name = pool_.data() + key.offset;
    if (key.length <= kHead) {
      out.putShort(name, key.length);
    } else {
      out.put(name, key.length);
    }
  }

 private:
  // A name's first bytes, read (and copied) where they lie.
  static constexpr std::size_t kHead = 16;
  static_assert(kHead <= kTrail, "the pool keeps a name's first 16 bytes readable");

  struct Key {
    void* tag;
    std::size_t offset;  // its bytes in the pool
    std::size_t length;
    std::uint32_t listed;  // its place in the listing order
    // Its first 16 bytes, zero-padded, as two big-endian numbers: most names
    // are told apart by these alone, without a byte comparison.
    std::uint64_t head0;
    std::uint64_t head1;
  };

  Scratch<kStackBytes> pool_;
  Key stackKeys_[kStackNames];  // written as names are added, before they are read
  std::unique_ptr<Key[]> heapKeys_;
  Key* keys_;
  std::uint32_t added_ = 0;
  std::size_t start_ = 0;  // where the name being read begins in the pool
};

}  // namespace tessavo

#endif  // TESSAVO_SIGNATURE_H
