#include "signature.h"

namespace tessavo {
namespace {

// An ASCII capital A to Z lowercased; every other byte as it is. Without a
// branch, so that a run of them becomes vector steps.
inline std::uint8_t lowerAscii(std::uint8_t c) noexcept {
  return static_cast<std::uint8_t>(c | (static_cast<std::uint8_t>(c - 'A') < 26 ? 0x20 : 0));
}

// Lowercases 16 bytes in place, as one vector step.
inline void lowercase16(std::uint8_t* p) noexcept {
  for (int i = 0; i < 16; ++i) p[i] = lowerAscii(p[i]);
}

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

}  // namespace

// Lowercasing twice changes nothing, so a length that is not a multiple of 16
// ends with a step over the last 16 bytes, which overlaps the one before.
void lowercaseAscii(std::uint8_t* p, std::size_t n) noexcept {
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i) p[i] = lowerAscii(p[i]);
    return;
  }
  for (std::size_t i = 0; i + 16 < n; i += 16) lowercase16(p + i);
  lowercase16(p + n - 16);
}

// ---------------------------------------------------------------------------
// SignatureText
// ---------------------------------------------------------------------------

SignatureText::~SignatureText() { secureWipe(bytes_, std::min(kRoom, std::max(touched_, used_ + kTrail))); }

void SignatureText::makeRoom() noexcept {
  touched_ = std::max(touched_, std::min(kRoom, used_ + kTrail));
  const std::size_t whole = used_ / 64 * 64;
  if (whole == 0) return;
  lowercaseAscii(bytes_, whole);
  digest_.blocks(bytes_, whole / 64);
  used_ -= whole;
  std::memmove(bytes_, bytes_ + whole, used_);
}

void SignatureText::finish(char* hex) noexcept {
  lowercaseAscii(bytes_, used_);
  digest_.finishHex(bytes_, used_, hex);
}

// ---------------------------------------------------------------------------
// Whole numbers
// ---------------------------------------------------------------------------

bool putWholeNumber(double number, SignatureText& out) noexcept {
  constexpr double kExact = 9007199254740992.0;                  // 2^53, 16 digits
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

// ---------------------------------------------------------------------------
// NameList
// ---------------------------------------------------------------------------

// cppcheck-suppress uninitMemberVar
NameList::NameList(std::uint32_t count) : keys_(stackKeys_) {
  if (count > kStackNames) {
    heapKeys_.reset(new Key[count]);
    keys_ = heapKeys_.get();
  }
  pool_.end(std::size_t{count} * 16);
}

void NameList::add(void* tag) noexcept {
  Key& key = keys_[added_];
  key.listed = added_++;
  key.tag = tag;
  key.offset = start_;
  key.length = pool_.size() - start_;
  start_ = pool_.size();
}

void NameList::sort() {
  // Every name's first 16 bytes are readable, the last one's too.
  std::memset(pool_.end(kHead), 0, kHead);
  const std::uint8_t* const bytes = pool_.data();
  for (std::uint32_t i = 0; i < added_; ++i) {
    Key& key = keys_[i];
    const std::uint8_t* const name = bytes + key.offset;
    key.head0 = headWord(name, key.length);
    key.head1 = key.length > 8 ? headWord(name + 8, key.length - 8) : 0;
  }
  std::sort(keys_, keys_ + added_, [bytes](const Key& a, const Key& b) {
    if (a.head0 != b.head0) return a.head0 < b.head0;
    if (a.head1 != b.head1) return a.head1 < b.head1;
    // The first min(16, common) bytes are equal.
    const std::size_t common = std::min(a.length, b.length);
    if (common > kHead) {
      const int order = std::memcmp(bytes + a.offset + kHead, bytes + b.offset + kHead, common - kHead);
      if (order != 0) return order < 0;
    }
    return a.length != b.length ? a.length < b.length : a.listed < b.listed;
  });
}

}  // namespace tessavo
