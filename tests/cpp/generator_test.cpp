#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rc6util2/rc6util2.h"
#include "rc6util2/keys.h"
#include "rc6util2/refill.h"
#include "test_support.h"

using tessavo::ByteString;
using tessavo::WordGenerator;

namespace {

using Seed = std::array<std::uint8_t, 32>;

Seed seedFromWords(const std::array<std::uint32_t, 8>& w) {
  Seed s{};
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 4; ++i) s[4 * k + i] = static_cast<std::uint8_t>(w[k] >> (8 * i));
  }
  return s;
}

std::uint32_t rotl(std::uint32_t v, std::uint32_t n) {
  n &= 31;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

// Faults that the reference can be told to make, so that the tests can show
// their seeds tell each one apart from the correct stream.
enum class Fault {
  None,
  UnsignedCompare,    // compares the words as unsigned
  StrictCompare,      // equal words give 0
  SnapshotReads,      // every step reads the state as it was before the refill
  EightWarmups,       // one warm-up draw too few
  NoXorOnZeroRotate,  // leaves the word alone when the rotation amount is 0
};

// The generator written straight from its description: eight words loaded
// little-endian, nine warm-up draws, refill steps k = 0..7 in place.
class ReferenceGenerator {
 public:
  struct Events {
    int signedDiffersFromUnsigned = 0;
    int equalCompared = 0;
    int zeroRotation = 0;
  };

  explicit ReferenceGenerator(const Seed& seed, Fault fault = Fault::None) : fault_(fault) {
    for (int k = 0; k < 8; ++k) {
      x_[k] = std::uint32_t{seed[4 * k]} | std::uint32_t{seed[4 * k + 1]} << 8 |
              std::uint32_t{seed[4 * k + 2]} << 16 | std::uint32_t{seed[4 * k + 3]} << 24;
    }
    const int warmups = fault == Fault::EightWarmups ? 8 : 9;
    for (int i = 0; i < warmups; ++i) next();
  }

  std::uint32_t next() {
    if (index_ == 8) {
      refill();
      index_ = 0;
    }
    return x_[index_++];
  }

  // What the first refill (the one made by the first warm-up draw) ran into.
  const Events& firstRefillEvents() const { return first_; }

 private:
  void refill() {
    const std::array<std::uint32_t, 8> before = x_;
    Events seen;
    for (int k = 0; k < 8; ++k) {
      const auto& r = fault_ == Fault::SnapshotReads ? before : x_;
      auto at = [&](int i) { return r[(k + i) % 8]; };
      const std::int32_t lhs = static_cast<std::int32_t>(at(3));
      const std::int32_t rhs = static_cast<std::int32_t>(at(5));
      bool c = lhs >= rhs;
      if (c != (at(3) >= at(5))) ++seen.signedDiffersFromUnsigned;
      if (lhs == rhs) ++seen.equalCompared;
      if (fault_ == Fault::UnsignedCompare) c = at(3) >= at(5);
      if (fault_ == Fault::StrictCompare) c = lhs > rhs;
      const std::uint32_t s = at(0) + at(1) + at(2) + at(6) + at(7) + (c ? 1u : 0u);
      const std::uint32_t n = at(4) & 31;
      if (n == 0) ++seen.zeroRotation;
      if (n == 0 && fault_ == Fault::NoXorOnZeroRotate) continue;
      x_[k] = at(0) ^ rotl(s, n);
    }
    if (refills_++ == 0) first_ = seen;
  }

  Fault fault_;
  std::array<std::uint32_t, 8> x_{};
  int index_ = 8;
  int refills_ = 0;
  Events first_;
};

constexpr int kStreamLength = 100;  // twelve refills and a half

std::vector<std::uint32_t> referenceStream(const Seed& seed, Fault fault = Fault::None) {
  ReferenceGenerator ref(seed, fault);
  std::vector<std::uint32_t> out;
  for (int i = 0; i < kStreamLength; ++i) out.push_back(ref.next());
  return out;
}

std::vector<std::uint32_t> generatorStream(const Seed& seed) {
  WordGenerator gen(seed.data());
  std::vector<std::uint32_t> out;
  for (int i = 0; i < kStreamLength; ++i) out.push_back(gen.nextWord());
  return out;
}

struct NamedSeed {
  const char* name;
  Seed seed;
};

// Seeds whose first refill meets the awkward cases head on.
std::vector<NamedSeed> edgeSeeds() {
  return {
      // Step 0: x3 = INT32_MIN against x5 = 1 (c = 0 only when signed) and a
      // rotation amount x4 = 0x20 whose low five bits are zero; step 1: x4
      // equal to x6.
      {"min-vs-one",
       seedFromWords({0x12345678, 0x9abcdef0, 0x0fedcba9, 0x80000000, 0x00000020, 0x00000001,
                      0x00000020, 0x55555555})},
      // Step 2: x5 = 0x7fffffff against x7 = 0x80000000; step 3: x6 = -1 against x0 = 1;
      // step 4 rotates by the new x0.
      {"max-vs-min",
       seedFromWords({0x00000001, 0x00000040, 0xdeadbeef, 0x00000000, 0x00000003, 0x7fffffff,
                      0xffffffff, 0x80000000})},
      {"all-zero", seedFromWords({0, 0, 0, 0, 0, 0, 0, 0})},
      {"all-ones", seedFromWords({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})},
      {"all-min",
       seedFromWords({0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000,
                      0x80000000, 0x80000000})},
  };
}

}  // namespace

TEST(WordGenerator, MatchesTheReferenceOnEdgeSeeds) {
  for (const auto& s : edgeSeeds()) {
    EXPECT_EQ(generatorStream(s.seed), referenceStream(s.seed)) << "seed " << s.name;
  }
}

TEST(WordGenerator, MatchesTheReferenceOnRandomSeeds) {
  testsupport::Rng rng(7);
  for (int round = 0; round < 50; ++round) {
    Seed seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(generatorStream(seed), referenceStream(seed)) << "random seed " << round;
  }
}

// The comparisons above are only worth something if the edge seeds really hit
// the cases, and if each plausible fault changes the stream they produce.
TEST(WordGenerator, EdgeSeedsExposeEachFault) {
  ReferenceGenerator::Events total;
  for (const auto& s : edgeSeeds()) {
    ReferenceGenerator ref(s.seed);
    total.signedDiffersFromUnsigned += ref.firstRefillEvents().signedDiffersFromUnsigned;
    total.equalCompared += ref.firstRefillEvents().equalCompared;
    total.zeroRotation += ref.firstRefillEvents().zeroRotation;
  }
  EXPECT_GT(total.signedDiffersFromUnsigned, 0);
  EXPECT_GT(total.equalCompared, 0);
  EXPECT_GT(total.zeroRotation, 0);

  const Seed first = edgeSeeds()[0].seed;
  for (Fault f : {Fault::UnsignedCompare, Fault::StrictCompare, Fault::SnapshotReads,
                  Fault::EightWarmups, Fault::NoXorOnZeroRotate}) {
    EXPECT_NE(referenceStream(first, f), referenceStream(first)) << "fault " << static_cast<int>(f);
  }
}

TEST(WordGenerator, SameSeedSameStream) {
  const Seed seed = edgeSeeds()[1].seed;
  WordGenerator a(seed.data());
  WordGenerator b(seed.data());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.nextWord(), b.nextWord()) << "word " << i;
}

TEST(WordGenerator, DrawEqualsRepeatedNextWord) {
  const Seed seed = edgeSeeds()[0].seed;
  WordGenerator bulk(seed.data());
  WordGenerator single(seed.data());
  // Counts that start and end at every offset within a refill, and runs of
  // several refills; nextWord calls in between move the offset too.
  const std::vector<std::size_t> counts = {0, 1, 7, 8, 9, 3, 16, 5, 47, 11, 2, 0, 6, 64, 13, 1, 1, 10};
  std::size_t drawn = 0;
  for (std::size_t n : counts) {
    std::vector<std::uint32_t> got(n + 1, 0xA5A5A5A5u);
    bulk.draw(got.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], single.nextWord()) << "after " << drawn << " words, count " << n << ", index " << i;
    }
    EXPECT_EQ(got[n], 0xA5A5A5A5u) << "draw wrote past its count " << n;
    drawn += n;
    if (n % 2 == 1) {
      ASSERT_EQ(bulk.nextWord(), single.nextWord());
      ++drawn;
    }
  }
}

TEST(WordGenerator, KnownStreams) {
  TESSAVO_REQUIRE_VECTORS(vectors);
  const auto& cases = vectors["generator"].array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string& seedText = c["seed"].string();
    SCOPED_TRACE("seed " + seedText);
    ASSERT_EQ(seedText.size(), 32u) << "seeds are 32 UTF-8 bytes";
    Seed seed;
    std::copy(seedText.begin(), seedText.end(), seed.begin());
    WordGenerator gen(seed.data());
    ReferenceGenerator ref(seed);
    const auto& words = c["firstWords"].array();
    ASSERT_FALSE(words.empty());
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint32_t want = words[i].u32();
      EXPECT_EQ(gen.nextWord(), want) << "word " << i;
      EXPECT_EQ(ref.next(), want) << "reference, word " << i;
    }
  }
}

// The copy of the generator's state that a run of refills works on (the
// key batches and the lanes keep one while blocks are made) is wiped when it
// goes: its room holds nothing of the state afterwards.
TEST(WordGenerator, RefillCopyOfTheStateIsWipedWhenItGoes) {
  using tessavo::rc6::RefillState;
  const std::uint32_t state[8] = {0x01234567u, 0x89abcdefu, 0xfedcba98u, 0x76543210u,
                                  0x0badf00du, 0xdeadbeefu, 0x13579bdfu, 0x2468ace0u};
  alignas(RefillState) unsigned char room[sizeof(RefillState)];
  auto* copy = new (room) RefillState(state);
  std::uint32_t words[8];
  copy->refill(words);
  copy->~RefillState();
  for (std::size_t i = 0; i < sizeof room; ++i) EXPECT_EQ(room[i], 0) << "byte " << i;
}

namespace {

// Whether the room holds one of the words, at any 4-byte place.
bool roomHoldsAny(const unsigned char* room, std::size_t size, const std::vector<std::uint32_t>& words) {
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    std::uint32_t w;
    std::memcpy(&w, room + at, 4);
    for (std::uint32_t k : words) {
      if (w == k && k != 0) return true;
    }
  }
  return false;
}

// Zeroes a room before an object is made in it, so that the bytes the object
// never writes read as zero, not as whatever the stack held. The stores are
// volatile: the compiler may drop plain stores to storage an object's
// constructor is about to take over.
void zeroRoom(unsigned char* room, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) static_cast<volatile unsigned char*>(room)[i] = 0;
}

const Seed kWipeSeed = seedFromWords({0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u,
                                      0xa4093822u, 0x299f31d0u, 0x082efa98u, 0xec4e6c89u});

}  // namespace

// The generator's own state, which the words drawn last are (a draw hands
// out the state as it stands), is wiped when the generator goes.
TEST(WordGenerator, StateIsWipedWhenTheGeneratorGoes) {
  alignas(WordGenerator) unsigned char room[sizeof(WordGenerator)];
  zeroRoom(room, sizeof room);
  auto* gen = new (room) WordGenerator(kWipeSeed.data());
  std::vector<std::uint32_t> drawn(16);
  gen->draw(drawn.data(), drawn.size());
  ASSERT_TRUE(roomHoldsAny(room, sizeof room, std::vector<std::uint32_t>(drawn.end() - 8, drawn.end())))
      << "the state should be the last refill drawn";
  gen->~WordGenerator();
  EXPECT_FALSE(roomHoldsAny(room, sizeof room, drawn)) << "a word of the state is left in the generator's room";
}

// The key batch's words (round keys and counts made ahead from a copy of the
// state) are wiped when the batch goes, every word it ever made.
TEST(WordGenerator, KeyBatchIsWipedWhenItGoes) {
  using tessavo::rc6::KeyBatch;
  WordGenerator gen(kWipeSeed.data());
  alignas(KeyBatch) unsigned char room[sizeof(KeyBatch)];
  zeroRoom(room, sizeof room);
  auto* batch = new (room) KeyBatch(gen);
  std::vector<std::uint32_t> made;
  for (int round = 0; round < 6; ++round) {
    batch->reserve(100, 200);
    for (std::size_t i = 0; i < 100; ++i) made.push_back(batch->peek(i));
    batch->advance(100);
  }
  ASSERT_TRUE(roomHoldsAny(room, sizeof room, made));
  batch->finish();
  batch->~KeyBatch();
  EXPECT_FALSE(roomHoldsAny(room, sizeof room, made)) << "a key word is left in the batch's room";
}
