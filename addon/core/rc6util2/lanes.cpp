// The vector block engine: the rounds of up to eight blocks side by side in
// vector registers, AVX2 on x86-64 with GCC or Clang.
//
// The key stream is one serial chain in the integer units; the rounds of
// different blocks are independent of each other and of the stream once
// their keys are made. Run as vector lanes they leave the integer units to
// the generator and take a fraction of the scalar time. Every lane has its
// own round count: a lane whose rounds are done keeps its words while the
// others go on (a select, not a branch), so a group costs one loop of the
// group's largest round count.
//
// The build may not assume AVX2, and this file is compiled with the same
// flags as the rest of the core. Only the functions below that run the lanes
// are built for AVX2, each by its own target attribute, and all of them are
// local to this file; transformLanes, the way in, is ordinary code and is
// only called where lanesOnThisProcessor() says yes. The inline functions
// and templates this file shares with the scalar path (the key batch, the
// refill, std::min) are therefore compiled without AVX2 wherever a copy of
// them is emitted, and use it only where they are inlined into a lane
// function.
#include "rc6util2.h"
#include "engines.h"

#if !defined(TESSAVO_NO_LANES) && defined(__GNUC__) && defined(__x86_64__)
#define TESSAVO_LANES_AVX2 1
#endif

#if defined(TESSAVO_LANES_AVX2)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tessavo {
namespace rc6 {
namespace {

// Code that runs the lanes is built for the instructions they use.
#define TESSAVO_LANE_CODE __attribute__((target("avx2")))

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
// in t with the blocks' words. `ahead` as for KeyBatch::reserve. Always
// inlined into the group loop: as a call of its own (which the compiler
// chooses for it in this file) the loop runs some 3% slower.
template <class E>
TESSAVO_LANE_CODE __attribute__((always_inline)) inline void fillLanes(const std::uint8_t* buf, std::size_t n,
                                                                       KeyBatch& keys, std::size_t ahead,
                                                                       LaneTable& t) noexcept {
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
// the engines.
template <class E, bool kEncrypt>
TESSAVO_LANE_CODE void transformThrough(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys,
                                        std::size_t later) noexcept {
  constexpr std::size_t N = E::kLanes;
  constexpr std::size_t kGroupWords = N * (kMaxKeyWords + 1) + kKeyRows;
  LaneTable table;
  // One copy of the state for the whole call, wiped once when it ends.
  RefillState st;
  for (std::size_t j = 0; j < blocks; j += N) {
    const std::size_t n = std::min(N, blocks - j);
    fillLanes<E>(buf + j * kBlockBytes, n, keys, (blocks - j + later) * kTypicalBlockWords, table);
    const std::size_t rest = blocks - j - n + later;
    std::size_t left = rest == 0 ? 0 : keys.refillsToMake(std::min(kGroupWords, rest * kTypicalBlockWords));
    const std::size_t making = left;
    st.load(keys.lastMade());
    std::uint32_t* out = keys.madeEnd();
    laneRounds<E, kEncrypt>(table, [&]() noexcept {
      for (int k = 0; k < 2 && left != 0; ++k, --left, out += 8) st.refill(out);
    });
    for (; left != 0; --left, out += 8) st.refill(out);
    keys.made(making);
    emptyLanes(buf + j * kBlockBytes, N, table);
  }
}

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

#undef TESSAVO_LANE_CODE

}  // namespace

bool lanesOnThisProcessor() noexcept { return processorHasAvx2(); }

void transformLanes(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later,
                    bool encrypt) noexcept {
  if (encrypt) {
    transformThrough<Avx2Lanes, true>(buf, blocks, keys, later);
  } else {
    transformThrough<Avx2Lanes, false>(buf, blocks, keys, later);
  }
}

}  // namespace rc6
}  // namespace tessavo

#else  // no lanes in this build

namespace tessavo {
namespace rc6 {

bool lanesOnThisProcessor() noexcept { return false; }

void transformLanes(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later,
                    bool encrypt) noexcept {
  if (encrypt) {
    transformPairs<true>(buf, blocks, keys, later);
  } else {
    transformPairs<false>(buf, blocks, keys, later);
  }
}

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_LANES_AVX2
