// The key stream of one buffer operation, made ahead of the blocks in
// batches of whole refills: what the block engines draw their round counts
// and key tables from.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_KEYS_H
#define TESSAVO_RC6UTIL2_KEYS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rc6util2.h"
#include "refill.h"

namespace tessavo {
namespace rc6 {

// What a block takes on average (12 rounds), with a little to spare.
constexpr std::size_t kTypicalBlockWords = 32;

// The key stream of one buffer operation, made in batches of whole refills
// ahead of the blocks that use it, on the stack. It starts from where the
// generator stands (its snapshot) and puts the generator back where the
// blocks left it (restore), so the generator hands out nothing in between.
//
// words_ holds whole refills in stream order: word i is word i % 8 of its
// refill, and the eight words of a refill are the generator state that
// refill left behind. That is what lets finish() hand the generator back
// exactly where the blocks left it, whatever was made beyond: the state is
// the refill that holds the last word taken, and the draw index points just
// past that word.
class KeyBatch {
 public:
  // words_ past end_ is written before it is read: no zero-fill.
  // cppcheck-suppress uninitMemberVar
  explicit KeyBatch(WordGenerator& gen) noexcept : gen_(gen) {
    int drawIndex = 0;
    gen.snapshot(words_, drawIndex);
    end_ = 8;
    pos_ = static_cast<std::size_t>(drawIndex);
  }
  KeyBatch(const KeyBatch&) = delete;
  KeyBatch& operator=(const KeyBatch&) = delete;
  ~KeyBatch() { secureWipe(words_, highWater_ * sizeof(std::uint32_t)); }

  // Makes sure that the `need` words from the next one on are made. `ahead`
  // is how many more words the operation will probably take; a batch makes
  // about that many, so little is made that no block takes.
  void reserve(std::size_t need, std::size_t ahead) noexcept {
    if (end_ - pos_ >= need) return;
    const std::size_t refills = refillsToMake(std::max(need, ahead));
    makeRefills(lastMade(), madeEnd(), refills);
    made(refills);
  }

  // For work that makes words between other steps: compacts, then says how
  // many refills to make so that `want` words from the next one on are made
  // (as many as fit). They go to madeEnd(), from the state lastMade(); made()
  // then counts them in.
  std::size_t refillsToMake(std::size_t want) noexcept {
    if (end_ - pos_ >= want) return 0;
    compact();
    return std::min((want - (end_ - pos_) + 7) / 8, (kCapacity - end_) / 8);
  }
  const std::uint32_t* lastMade() const noexcept { return words_ + end_ - 8; }
  std::uint32_t* madeEnd() noexcept { return words_ + end_; }
  void made(std::size_t refills) noexcept {
    end_ += 8 * refills;
    highWater_ = std::max(highWater_, end_);
  }

  // Word `offset` after the last one taken; it must have been reserved.
  std::uint32_t peek(std::size_t offset) const noexcept { return words_[pos_ + offset]; }
  const std::uint32_t* at(std::size_t offset) const noexcept { return words_ + pos_ + offset; }
  void advance(std::size_t n) noexcept { pos_ += n; }

  // Leaves the generator as if every word taken had been drawn from it one
  // by one, and none other.
  void finish() noexcept {
    const std::size_t group = (pos_ - 1) & ~std::size_t{7};
    gen_.restore(words_ + group, static_cast<int>(pos_ - group));
  }

  // Room for a group of the largest blocks and a batch beyond them.
  static constexpr std::size_t kCapacity = 512;

 private:
  // Keeps the refill that holds the last word taken, and what follows.
  void compact() noexcept {
    const std::size_t keep = (pos_ - 1) & ~std::size_t{7};
    if (keep != 0) {
      std::memmove(words_, words_ + keep, (end_ - keep) * sizeof(std::uint32_t));
      pos_ -= keep;
      end_ -= keep;
    }
  }

  WordGenerator& gen_;
  std::uint32_t words_[kCapacity];
  std::size_t end_;             // words made; a multiple of 8
  std::size_t pos_;             // words taken; at least 1
  std::size_t highWater_ = 8;   // words of words_ ever written, wiped at the end
};

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_KEYS_H
