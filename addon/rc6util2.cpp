#include "rc6util2.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "base64.h"

// Vector lanes for the block rounds: AVX2 on x86-64 with GCC or Clang,
// chosen at run time. Other compilers and processors use the scalar rounds.
#if !defined(TESSAVO_NO_LANES) && defined(__GNUC__) && defined(__x86_64__)
#define TESSAVO_LANES_AVX2 1
#include <immintrin.h>
#endif

namespace tessavo {
namespace {

inline std::uint32_t rotl(std::uint32_t x, std::uint32_t n) {
  n &= 31;
  return (x << n) | (x >> ((32 - n) & 31));
}

inline std::uint32_t rotr(std::uint32_t x, std::uint32_t n) {
  n &= 31;
  return (x >> n) | (x << ((32 - n) & 31));
}

// Draws one block's round count and key table into S; returns the count.
inline int drawBlockKeys(WordGenerator& gen, std::uint32_t* S) {
  const int rounds = roundsFromWord(gen.nextWord());
  gen.draw(S, static_cast<std::size_t>(2 * rounds + 4));
  return rounds;
}

// One refill step, with the words named from the step's own index: y0 is
// x[k], y1 is x[k + 1], and so on, indices modulo 8.
#define TESSAVO_REFILL_STEP(y0, y1, y2, y3, y4, y5, y6, y7)                                     \
  y0 ^= rotl(y0 + y1 + y2 + y6 + y7 +                                                         \
                 (static_cast<std::int32_t>(y3) >= static_cast<std::int32_t>(y5) ? 1u : 0u), \
             y4)

// The generator's eight state words as locals, so that a run of refills
// keeps them in registers, also when other work runs between the refills.
struct RefillState {
  std::uint32_t x0, x1, x2, x3, x4, x5, x6, x7;

  explicit RefillState(const std::uint32_t* x) noexcept
      : x0(x[0]), x1(x[1]), x2(x[2]), x3(x[3]), x4(x[4]), x5(x[5]), x6(x[6]), x7(x[7]) {}

  // One refill. With kStore, the state as it leaves it (x0 first) goes to
  // out[0 .. 7].
  template <bool kStore>
  void refill(std::uint32_t* out) noexcept {
    TESSAVO_REFILL_STEP(x0, x1, x2, x3, x4, x5, x6, x7);
    TESSAVO_REFILL_STEP(x1, x2, x3, x4, x5, x6, x7, x0);
    TESSAVO_REFILL_STEP(x2, x3, x4, x5, x6, x7, x0, x1);
    TESSAVO_REFILL_STEP(x3, x4, x5, x6, x7, x0, x1, x2);
    TESSAVO_REFILL_STEP(x4, x5, x6, x7, x0, x1, x2, x3);
    TESSAVO_REFILL_STEP(x5, x6, x7, x0, x1, x2, x3, x4);
    TESSAVO_REFILL_STEP(x6, x7, x0, x1, x2, x3, x4, x5);
    TESSAVO_REFILL_STEP(x7, x0, x1, x2, x3, x4, x5, x6);
    if (kStore) save(out);
  }

  void save(std::uint32_t* x) const noexcept {
    x[0] = x0;
    x[1] = x1;
    x[2] = x2;
    x[3] = x3;
    x[4] = x4;
    x[5] = x5;
    x[6] = x6;
    x[7] = x7;
  }
};

// Refills the state x `count` times in a row. With kStore, the words of
// each refill are written to out, eight per refill.
template <bool kStore>
void refillTimes(std::uint32_t* x, std::uint32_t* out, std::size_t count) noexcept {
  RefillState st(x);
  for (; count != 0; --count, out += kStore ? 8 : 0) st.refill<kStore>(out);
  st.save(x);
}

#undef TESSAVO_REFILL_STEP

}  // namespace

// Reaches into a generator for the buffer cipher's key batches.
struct GeneratorAccess {
  static std::uint32_t* state(WordGenerator& gen) noexcept { return gen.state_; }
  static int& drawIndex(WordGenerator& gen) noexcept { return gen.drawIndex_; }
};

namespace {

// The key stream of one buffer operation, made in batches of whole refills
// ahead of the blocks that use it, on the stack.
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
    std::memcpy(words_, GeneratorAccess::state(gen), 8 * sizeof(std::uint32_t));
    end_ = 8;
    pos_ = static_cast<std::size_t>(GeneratorAccess::drawIndex(gen));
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
    std::uint32_t x[8];
    std::memcpy(x, lastMade(), sizeof x);
    refillTimes<true>(x, madeEnd(), refills);
    secureWipe(x, sizeof x);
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
    std::memcpy(GeneratorAccess::state(gen_), words_ + group, 8 * sizeof(std::uint32_t));
    GeneratorAccess::drawIndex(gen_) = static_cast<int>(pos_ - group);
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

// What a block takes on average (12 rounds), with a little to spare.
constexpr std::size_t kTypicalBlockWords = 32;

// B * (2B + 1) is written as B + 2 * (B * B), the same value: the multiply
// then comes first, and the add after it folds into one short address
// computation, a cycle less on the rounds' dependent chain than the other
// order.
inline void encryptRound(std::uint32_t& A, std::uint32_t& B, std::uint32_t& C, std::uint32_t& D,
                         const std::uint32_t* S, int i) noexcept {
  const std::uint32_t t = rotl(B + 2 * (B * B), 5);
  const std::uint32_t u = rotl(D + 2 * (D * D), 5);
  const std::uint32_t a = rotl(A ^ t, u) + S[2 * i];
  A = B;
  B = rotl(C ^ u, t) + S[2 * i + 1];
  C = D;
  D = a;
}

inline void decryptRound(std::uint32_t& A, std::uint32_t& B, std::uint32_t& C, std::uint32_t& D,
                         const std::uint32_t* S, int i) noexcept {
  const std::uint32_t d = D;
  D = C;
  C = B;
  B = A;
  A = d;
  const std::uint32_t u = rotl(D + 2 * (D * D), 5);
  const std::uint32_t t = rotl(B + 2 * (B * B), 5);
  C = rotr(C - S[2 * i + 1], t) ^ u;
  A = rotr(A - S[2 * i], u) ^ t;
}

// Two blocks at once: their rounds are independent, so running them side by
// side lets the processor overlap two chains that would each wait on their
// own multiplications. p and q are the blocks' words, S and T their key
// tables, r and s their round counts.
void encryptPair(std::uint32_t* p, const std::uint32_t* S, int r, std::uint32_t* q,
                 const std::uint32_t* T, int s) noexcept {
  std::uint32_t A = p[0], B = p[1] + S[0], C = p[2], D = p[3] + S[1];
  std::uint32_t E = q[0], F = q[1] + T[0], G = q[2], H = q[3] + T[1];
  const int both = std::min(r, s);
  int i = 1;
  for (; i <= both; ++i) {
    encryptRound(A, B, C, D, S, i);
    encryptRound(E, F, G, H, T, i);
  }
  for (int k = i; k <= r; ++k) encryptRound(A, B, C, D, S, k);
  for (int k = i; k <= s; ++k) encryptRound(E, F, G, H, T, k);
  p[0] = A + S[2 * r + 2];
  p[1] = B;
  p[2] = C + S[2 * r + 3];
  p[3] = D;
  q[0] = E + T[2 * s + 2];
  q[1] = F;
  q[2] = G + T[2 * s + 3];
  q[3] = H;
}

void decryptPair(std::uint32_t* p, const std::uint32_t* S, int r, std::uint32_t* q,
                 const std::uint32_t* T, int s) noexcept {
  std::uint32_t A = p[0] - S[2 * r + 2], B = p[1], C = p[2] - S[2 * r + 3], D = p[3];
  std::uint32_t E = q[0] - T[2 * s + 2], F = q[1], G = q[2] - T[2 * s + 3], H = q[3];
  const int both = std::min(r, s);
  for (int k = r; k > both; --k) decryptRound(A, B, C, D, S, k);
  for (int k = s; k > both; --k) decryptRound(E, F, G, H, T, k);
  for (int i = both; i >= 1; --i) {
    decryptRound(A, B, C, D, S, i);
    decryptRound(E, F, G, H, T, i);
  }
  p[0] = A;
  p[1] = B - S[0];
  p[2] = C;
  p[3] = D - S[1];
  q[0] = E;
  q[1] = F - T[0];
  q[2] = G;
  q[3] = H - T[1];
}

// Transforms every 16-byte block of buf in place, in block order, drawing
// each block's round count and keys as rc6EncryptBlock and rc6DecryptBlock
// do. Blocks go two at a time. `later` is the number of blocks that the same
// operation will transform after these, which sizes the key batches.
template <bool kEncrypt>
void transformScalar(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later) {
  std::uint32_t w[8];
  std::size_t j = 0;
  for (; j + 2 <= blocks; j += 2, buf += 2 * kBlockBytes) {
    const std::size_t ahead = (blocks - j + later) * kTypicalBlockWords;
    keys.reserve(1, ahead);
    const int r = roundsFromWord(keys.peek(0));
    const std::size_t n = static_cast<std::size_t>(2 * r + 5);
    keys.reserve(n + 1, ahead);
    const int s = roundsFromWord(keys.peek(n));
    const std::size_t m = static_cast<std::size_t>(2 * s + 5);
    keys.reserve(n + m, ahead);
    for (int i = 0; i < 8; ++i) w[i] = loadLe32(buf + 4 * i);
    if (kEncrypt) {
      encryptPair(w, keys.at(1), r, w + 4, keys.at(n + 1), s);
    } else {
      decryptPair(w, keys.at(1), r, w + 4, keys.at(n + 1), s);
    }
    for (int i = 0; i < 8; ++i) storeLe32(buf + 4 * i, w[i]);
    keys.advance(n + m);
  }
  if (j < blocks) {
    const std::size_t ahead = (1 + later) * kTypicalBlockWords;
    keys.reserve(1, ahead);
    const int r = roundsFromWord(keys.peek(0));
    keys.reserve(static_cast<std::size_t>(2 * r + 5), ahead);
    for (int i = 0; i < 4; ++i) w[i] = loadLe32(buf + 4 * i);
    if (kEncrypt) {
      rc6EncryptBlockWithKeys(w, keys.at(1), r);
    } else {
      rc6DecryptBlockWithKeys(w, keys.at(1), r);
    }
    for (int i = 0; i < 4; ++i) storeLe32(buf + 4 * i, w[i]);
    keys.advance(static_cast<std::size_t>(2 * r + 5));
  }
  secureWipe(w, sizeof w);
}

// ---------------------------------------------------------------------------
// Lanes: the rounds of up to eight blocks side by side in vector registers.
//
// The key stream is one serial chain in the integer units; the rounds of
// different blocks are independent of each other and of the stream once
// their keys are made. Run as vector lanes they leave the integer units to
// the generator and take a fraction of the scalar time. Every lane has its
// own round count: a lane whose rounds are done keeps its words while the
// others go on (a select, not a branch), so a group costs one loop of the
// group's largest round count.
// ---------------------------------------------------------------------------

// Code that runs lane engines is built for the instructions they use; it is
// only reached where the processor has them.
#if defined(TESSAVO_LANES_AVX2)
#define TESSAVO_LANE_CODE __attribute__((target("avx2")))
#else
#define TESSAVO_LANE_CODE
#endif

// Room for the largest group any engine uses.
constexpr std::size_t kMaxLanes = 8;
// Key rows a group may use: S[0 .. 2r + 1] for the largest r, rounded up to
// whole 8-row tiles.
constexpr std::size_t kKeyRows = (2 * kMaxRounds + 2 + 7) / 8 * 8;

// One group's inputs in lane order: row k of a table holds word k of every
// lane. A lane's rows past its own keys hold whatever words followed them,
// which its rounds never use; every word is set before it is read (the table
// starts zeroed). Wiped when the operation ends.
struct LaneTable {
  std::uint32_t keys[kKeyRows * kMaxLanes];  // S[0 .. 2r + 1] of each lane
  std::uint32_t last[2 * kMaxLanes];         // S[2r + 2], S[2r + 3]
  std::uint32_t words[4 * kMaxLanes];        // A, B, C, D
  std::uint32_t rounds[kMaxLanes];
  std::size_t blocks;                        // lanes in use
  int most;                                  // the largest round count
  LaneTable() noexcept { std::memset(this, 0, sizeof *this); }
  LaneTable(const LaneTable&) = delete;
  LaneTable& operator=(const LaneTable&) = delete;
  ~LaneTable() { secureWipe(this, sizeof *this); }
};

// Draws the keys of the next n blocks (0 < n <= E::kLanes) and lays them out
// in t with the blocks' words. `ahead` as for KeyBatch::reserve.
template <class E>
TESSAVO_LANE_CODE inline void fillLanes(const std::uint8_t* buf, std::size_t n, KeyBatch& keys,
                                        std::size_t ahead, LaneTable& t) noexcept {
  constexpr std::size_t N = E::kLanes;
  std::size_t offset[N];
  std::size_t o = 0;
  int most = 0;
  // Far from the end, one reservation covers any group; near it, each
  // block's keys are made as they are found, so nothing is made past the
  // operation's last word but the few the copy reads.
  const std::size_t bulkWords = N * (kMaxKeyWords + 1) + kKeyRows;
  const bool bulk = ahead >= bulkWords;
  if (bulk) keys.reserve(bulkWords, ahead);
  for (std::size_t l = 0; l < n; ++l) {
    if (!bulk) keys.reserve(o + 1, ahead);
    const int r = roundsFromWord(keys.peek(o));
    offset[l] = o + 1;
    t.rounds[l] = static_cast<std::uint32_t>(r);
    most = std::max(most, r);
    o += static_cast<std::size_t>(2 * r + 5);
  }
  // Every lane copies the same number of rows, whole tiles of 8.
  const std::size_t rows = (static_cast<std::size_t>(2 * most + 2) + 7) & ~std::size_t{7};
  if (!bulk) keys.reserve(std::max(o, offset[n - 1] + rows), ahead);
  const std::uint32_t* S[N];
  for (std::size_t l = 0; l < N; ++l) S[l] = keys.at(offset[l < n ? l : 0]);
  E::copyRows(S, rows, t);
  for (std::size_t l = 0; l < n; ++l) {
    const std::size_t used = 2 * t.rounds[l] + 2;
    t.last[l] = S[l][used];
    t.last[N + l] = S[l][used + 1];
    for (std::size_t k = 0; k < 4; ++k) t.words[k * N + l] = loadLe32(buf + 16 * l + 4 * k);
  }
  for (std::size_t l = n; l < N; ++l) t.rounds[l] = 0;
  t.blocks = n;
  t.most = most;
  keys.advance(o);
}

inline void emptyLanes(std::uint8_t* buf, std::size_t lanes, const LaneTable& t) noexcept {
  for (std::size_t l = 0; l < t.blocks; ++l) {
    for (std::size_t k = 0; k < 4; ++k) storeLe32(buf + 16 * l + 4 * k, t.words[k * lanes + l]);
  }
}

// The rounds of one group, written once over an engine E: E::V holds
// E::kLanes words, and E's operations work lane by lane.
template <class E, bool kEncrypt, class Between>
TESSAVO_LANE_CODE inline void laneRounds(LaneTable& t, Between&& between) noexcept {
  using V = typename E::V;
  const int most = t.most;
  constexpr std::size_t N = E::kLanes;
  const V rounds = E::load(t.rounds);
  V A = E::load(t.words), B = E::load(t.words + N), C = E::load(t.words + 2 * N),
    D = E::load(t.words + 3 * N);
  const std::uint32_t* K = t.keys;
  if (kEncrypt) {
    B = E::add(B, E::load(K));
    D = E::add(D, E::load(K + N));
    for (int i = 1; i <= most; ++i) {
      const V on = E::active(rounds, i);
      const V tt = E::rotl5(E::mul(B, E::twicePlusOne(B)));
      const V uu = E::rotl5(E::mul(D, E::twicePlusOne(D)));
      const V a = E::add(E::rotl(E::xor_(A, tt), uu), E::load(K + 2 * i * N));
      const V b = E::add(E::rotl(E::xor_(C, uu), tt), E::load(K + (2 * i + 1) * N));
      A = E::select(on, B, A);
      B = E::select(on, b, B);
      C = E::select(on, D, C);
      D = E::select(on, a, D);
      between();
    }
    A = E::add(A, E::load(t.last));
    C = E::add(C, E::load(t.last + N));
  } else {
    A = E::sub(A, E::load(t.last));
    C = E::sub(C, E::load(t.last + N));
    for (int i = most; i >= 1; --i) {
      const V on = E::active(rounds, i);
      const V uu = E::rotl5(E::mul(C, E::twicePlusOne(C)));
      const V tt = E::rotl5(E::mul(A, E::twicePlusOne(A)));
      const V c = E::xor_(E::rotr(E::sub(B, E::load(K + (2 * i + 1) * N)), tt), uu);
      const V a = E::xor_(E::rotr(E::sub(D, E::load(K + 2 * i * N)), uu), tt);
      D = E::select(on, C, D);
      C = E::select(on, c, C);
      B = E::select(on, A, B);
      A = E::select(on, a, A);
      between();
    }
    B = E::sub(B, E::load(K));
    D = E::sub(D, E::load(K + N));
  }
  E::store(t.words, A);
  E::store(t.words + N, B);
  E::store(t.words + 2 * N, C);
  E::store(t.words + 3 * N, D);
}

// Blocks through an engine: groups of E::kLanes, the last one partly
// filled. While a group's rounds run in the vector unit, the generator makes
// the words of the groups after it in the integer units, a refill or two
// between rounds, so the two chains run at the same time. `later` as for
// transformScalar.
template <class E, bool kEncrypt>
TESSAVO_LANE_CODE void transformThrough(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys,
                                        std::size_t later) noexcept {
  constexpr std::size_t N = E::kLanes;
  constexpr std::size_t kGroupWords = N * (kMaxKeyWords + 1) + kKeyRows;
  LaneTable table;
  for (std::size_t j = 0; j < blocks; j += N) {
    const std::size_t n = std::min(N, blocks - j);
    fillLanes<E>(buf + j * kBlockBytes, n, keys, (blocks - j + later) * kTypicalBlockWords, table);
    const std::size_t rest = blocks - j - n + later;
    std::size_t left = rest == 0 ? 0 : keys.refillsToMake(std::min(kGroupWords, rest * kTypicalBlockWords));
    const std::size_t making = left;
    RefillState st(keys.lastMade());
    std::uint32_t* out = keys.madeEnd();
    laneRounds<E, kEncrypt>(table, [&]() noexcept {
      for (int k = 0; k < 2 && left != 0; ++k, --left, out += 8) st.refill<true>(out);
    });
    for (; left != 0; --left, out += 8) st.refill<true>(out);
    keys.made(making);
    emptyLanes(buf + j * kBlockBytes, N, table);
  }
}

#if defined(TESSAVO_LANES_AVX2)

#define TESSAVO_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Eight lanes in AVX2 registers; only run where the processor has AVX2.
struct Avx2Lanes {
  using V = __m256i;
  static constexpr std::size_t kLanes = 8;
  static TESSAVO_AVX2 V load(const std::uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static TESSAVO_AVX2 void store(std::uint32_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static TESSAVO_AVX2 V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static TESSAVO_AVX2 V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static TESSAVO_AVX2 V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static TESSAVO_AVX2 V mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
  static TESSAVO_AVX2 V twicePlusOne(V x) {
    return _mm256_or_si256(_mm256_add_epi32(x, x), _mm256_set1_epi32(1));
  }
  static TESSAVO_AVX2 V rotl5(V x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, 5), _mm256_srli_epi32(x, 27));
  }
  // Shift counts of 32 give 0 in these instructions, so a count of 0 works.
  static TESSAVO_AVX2 V rotl(V x, V n) {
    const V s = _mm256_and_si256(n, _mm256_set1_epi32(31));
    return _mm256_or_si256(_mm256_sllv_epi32(x, s),
                           _mm256_srlv_epi32(x, _mm256_sub_epi32(_mm256_set1_epi32(32), s)));
  }
  static TESSAVO_AVX2 V rotr(V x, V n) {
    const V s = _mm256_and_si256(n, _mm256_set1_epi32(31));
    return _mm256_or_si256(_mm256_srlv_epi32(x, s),
                           _mm256_sllv_epi32(x, _mm256_sub_epi32(_mm256_set1_epi32(32), s)));
  }
  // All ones in the lanes whose round count is at least i.
  static TESSAVO_AVX2 V active(V rounds, int i) {
    return _mm256_cmpgt_epi32(rounds, _mm256_set1_epi32(i - 1));
  }
  static TESSAVO_AVX2 V select(V on, V a, V b) { return _mm256_blendv_epi8(b, a, on); }
  // Tiles of 8 words by 8 lanes, turned in registers.
  static TESSAVO_AVX2 void copyRows(const std::uint32_t* const* S, std::size_t rows, LaneTable& t) {
    for (std::size_t k = 0; k < rows; k += 8) {
      const V v0 = load(S[0] + k), v1 = load(S[1] + k), v2 = load(S[2] + k), v3 = load(S[3] + k);
      const V v4 = load(S[4] + k), v5 = load(S[5] + k), v6 = load(S[6] + k), v7 = load(S[7] + k);
      const V t0 = _mm256_unpacklo_epi32(v0, v1), t1 = _mm256_unpackhi_epi32(v0, v1);
      const V t2 = _mm256_unpacklo_epi32(v2, v3), t3 = _mm256_unpackhi_epi32(v2, v3);
      const V t4 = _mm256_unpacklo_epi32(v4, v5), t5 = _mm256_unpackhi_epi32(v4, v5);
      const V t6 = _mm256_unpacklo_epi32(v6, v7), t7 = _mm256_unpackhi_epi32(v6, v7);
      const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
      const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
      const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
      const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
      std::uint32_t* row = t.keys + k * kLanes;
      store(row, _mm256_permute2x128_si256(u0, u4, 0x20));
      store(row + 8, _mm256_permute2x128_si256(u1, u5, 0x20));
      store(row + 16, _mm256_permute2x128_si256(u2, u6, 0x20));
      store(row + 24, _mm256_permute2x128_si256(u3, u7, 0x20));
      store(row + 32, _mm256_permute2x128_si256(u0, u4, 0x31));
      store(row + 40, _mm256_permute2x128_si256(u1, u5, 0x31));
      store(row + 48, _mm256_permute2x128_si256(u2, u6, 0x31));
      store(row + 56, _mm256_permute2x128_si256(u3, u7, 0x31));
    }
  }
};

#undef TESSAVO_AVX2

bool lanesOnThisProcessor() noexcept { return processorHasAvx2(); }

template <bool kEncrypt>
void transformLanes(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later) {
  transformThrough<Avx2Lanes, kEncrypt>(buf, blocks, keys, later);
}

#else

bool lanesOnThisProcessor() noexcept { return false; }

template <bool kEncrypt>
void transformLanes(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later) {
  transformScalar<kEncrypt>(buf, blocks, keys, later);
}

#endif

#undef TESSAVO_LANE_CODE

// Below a whole group the scalar pairs are faster: a group costs the
// rounds of its slowest block, and its key layout is work of its own.
constexpr std::size_t kFewestLaneBlocks = kMaxLanes;

template <bool kEncrypt>
void transformBlocks(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later,
                     BlockEngine engine = BlockEngine::kAuto) {
  const bool lanes = engine == BlockEngine::kLanes ||
                     (engine == BlockEngine::kAuto && blocks + later >= kFewestLaneBlocks);
  if (lanes && lanesOnThisProcessor()) {
    transformLanes<kEncrypt>(buf, blocks, keys, later);
  } else {
    transformScalar<kEncrypt>(buf, blocks, keys, later);
  }
}

// A whole buffer under one generator.
template <bool kEncrypt>
void transformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen,
                     BlockEngine engine = BlockEngine::kAuto) {
  KeyBatch keys(gen);
  transformBlocks<kEncrypt>(buf, blocks, keys, 0, engine);
  keys.finish();
}

void checkInputs(ByteSpan input, ByteSpan seed) {
  if (input.empty() || seed.empty()) throw std::runtime_error(kErrInputOrSeedNull);
  if (seed.size != kSeedLength) throw std::runtime_error(kErrSeedIllegal);
}

// Decrypts whole blocks in place, checks the padding and strips it. An empty
// buffer holds no block and no padding byte: it is refused like any other
// length that is not whole blocks.
void decryptInPlace(ByteString& buf, WordGenerator& gen) {
  const std::size_t len = buf.size();
  if (len == 0 || len % kBlockBytes != 0) throw std::runtime_error(kErrDecryptIllegal);
  transformBlocks<false>(buf.data(), len / kBlockBytes, gen);
  const std::uint8_t v = buf[len - 1];
  if (v > kBlockBytes) throw std::runtime_error(kErrDecryptIllegal);
  for (std::size_t i = len - v; i < len; ++i) {
    if (buf[i] != v) throw std::runtime_error(kErrDecryptIllegal);
  }
  buf.resize(len - v);
}

}  // namespace

WordGenerator::WordGenerator(const std::uint8_t* seed) noexcept : state_{}, drawIndex_(8) {
  for (int k = 0; k < 8; ++k) {
    state_[k] = std::uint32_t{seed[4 * k]} | (std::uint32_t{seed[4 * k + 1]} << 8) |
                (std::uint32_t{seed[4 * k + 2]} << 16) |
                (std::uint32_t{seed[4 * k + 3]} << 24);
  }
  // Nine words are drawn and dropped: the first takes a refill, the ninth a
  // second one, and one word of that is used.
  refillTimes<false>(state_, nullptr, 2);
  drawIndex_ = 1;
}

WordGenerator::~WordGenerator() {
  secureWipe(state_, sizeof state_);
  drawIndex_ = 0;
}

void WordGenerator::refill() noexcept { refillTimes<false>(state_, nullptr, 1); }

void WordGenerator::draw(std::uint32_t* out, std::size_t n) noexcept {
  while (n != 0) {
    if (drawIndex_ == 8) {
      if (n >= 8) {
        // Whole refills go straight out; the state is then the last of them,
        // all of it handed out.
        const std::size_t whole = n / 8;
        refillTimes<true>(state_, out, whole);
        out += 8 * whole;
        n -= 8 * whole;
        continue;
      }
      refill();
      drawIndex_ = 0;
    }
    const std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(8 - drawIndex_));
    std::memcpy(out, state_ + drawIndex_, take * sizeof(std::uint32_t));
    out += take;
    n -= take;
    drawIndex_ += static_cast<int>(take);
  }
}

void rc6EncryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
  std::uint32_t A = block[0], B = block[1], C = block[2], D = block[3];
  B += S[0];
  D += S[1];
  for (int i = 1; i <= rounds; ++i) encryptRound(A, B, C, D, S, i);
  A += S[2 * rounds + 2];
  C += S[2 * rounds + 3];
  block[0] = A;
  block[1] = B;
  block[2] = C;
  block[3] = D;
}

void rc6DecryptBlockWithKeys(std::uint32_t* block, const std::uint32_t* S, int rounds) noexcept {
  std::uint32_t A = block[0], B = block[1], C = block[2], D = block[3];
  C -= S[2 * rounds + 3];
  A -= S[2 * rounds + 2];
  for (int i = rounds; i >= 1; --i) decryptRound(A, B, C, D, S, i);
  D -= S[1];
  B -= S[0];
  block[0] = A;
  block[1] = B;
  block[2] = C;
  block[3] = D;
}

void rc6EncryptBlock(std::uint32_t* block, WordGenerator& gen) noexcept {
  std::uint32_t S[kMaxKeyWords];
  const int rounds = drawBlockKeys(gen, S);
  rc6EncryptBlockWithKeys(block, S, rounds);
  secureWipe(S, sizeof S);
}

void rc6DecryptBlock(std::uint32_t* block, WordGenerator& gen) noexcept {
  std::uint32_t S[kMaxKeyWords];
  const int rounds = drawBlockKeys(gen, S);
  rc6DecryptBlockWithKeys(block, S, rounds);
  secureWipe(S, sizeof S);
}

bool blockLanesAvailable() noexcept { return lanesOnThisProcessor(); }

void rc6TransformBlocks(std::uint8_t* buf, std::size_t blocks, WordGenerator& gen, bool encrypt,
                        BlockEngine engine) noexcept {
  if (encrypt) {
    transformBlocks<true>(buf, blocks, gen, engine);
  } else {
    transformBlocks<false>(buf, blocks, gen, engine);
  }
}

void bytesToWords(const ByteString& bytes, WordVector& intAry) {
  assert(intAry.size() > 0 && "intAry.size() > 0");
  assert(bytes.size() >= intAry.size() * 4);
  for (std::size_t k = 0; k < intAry.size(); ++k) intAry[k] = loadLe32(bytes.data() + 4 * k);
}

void wordsToBytes(const WordVector& intAry, ByteString& bytes) {
  assert(bytes.size() >= intAry.size() * 4);
  for (std::size_t k = 0; k < intAry.size(); ++k) storeLe32(bytes.data() + 4 * k, intAry[k]);
}

ByteString rc6EncryptBytes(ByteSpan plain, WordGenerator& gen) {
  const std::size_t pad = kBlockBytes - plain.size % kBlockBytes;
  ByteString buf;
  buf.resize(plain.size + pad);
  if (plain.size != 0) std::memcpy(buf.data(), plain.data, plain.size);
  std::memset(buf.data() + plain.size, static_cast<int>(pad), pad);
  transformBlocks<true>(buf.data(), buf.size() / kBlockBytes, gen);
  return buf;
}

ByteString rc6DecryptBytes(ByteSpan cipher, WordGenerator& gen) {
  // Checked before the copy so that a refused length draws nothing.
  if (cipher.size == 0 || cipher.size % kBlockBytes != 0) {
    throw std::runtime_error(kErrDecryptIllegal);
  }
  ByteString buf(cipher.data, cipher.data + cipher.size);
  decryptInPlace(buf, gen);
  return buf;
}

// rc6EncryptBytes and base64Encode in one pass: the padded plain text goes
// through a small buffer on the stack a few blocks at a time, each piece is
// encrypted and written out as base64 at once, so the cipher bytes of the
// whole text never need a buffer of their own. The pieces are a multiple of
// 3 bytes long, so their base64 texts join into the text of the whole.
ByteString rc6Encrypt(ByteSpan plain, ByteSpan seed) {
  checkInputs(plain, seed);
  WordGenerator gen(seed.data);
  const std::size_t pad = kBlockBytes - plain.size % kBlockBytes;
  const std::size_t total = plain.size + pad;
  ByteString text;
  text.resize(base64EncodedLength(total));
  std::uint8_t* out = text.data();
  constexpr std::size_t kPiece = 96 * kBlockBytes;  // 512 base64 groups
  std::uint8_t piece[kPiece];
  KeyBatch keys(gen);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kPiece, total - done);
    const std::size_t fromPlain = done < plain.size ? std::min(n, plain.size - done) : 0;
    if (fromPlain != 0) std::memcpy(piece, plain.data + done, fromPlain);
    std::memset(piece + fromPlain, static_cast<int>(pad), n - fromPlain);
    done += n;
    transformBlocks<true>(piece, n / kBlockBytes, keys, (total - done) / kBlockBytes);
    base64EncodeInto(piece, n, out);
    out += base64EncodedLength(n);
  }
  keys.finish();
  secureWipe(piece, sizeof piece);
  return text;
}

ByteString rc6Decrypt(ByteSpan cipherText, ByteSpan seed) {
  checkInputs(cipherText, seed);
  WordGenerator gen(seed.data);
  ByteString cipher = base64Decode(cipherText.data, cipherText.size);
  decryptInPlace(cipher, gen);
  return cipher;
}

}  // namespace tessavo
