// The generator's refill, in registers: shared by the generator and by the
// key batches of the buffer cipher, which make many refills in a row.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_REFILL_H
#define TESSAVO_RC6UTIL2_REFILL_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "rotate.h"

namespace tessavo {
namespace rc6 {

// One refill step, with the words named from the step's own index: y0 is
// x[k], y1 is x[k + 1], and so on, indices modulo 8.
#define TESSAVO_REFILL_STEP(y0, y1, y2, y3, y4, y5, y6, y7)                                     \
  y0 ^= rotl(y0 + y1 + y2 + y6 + y7 +                                                         \
                 (static_cast<std::int32_t>(y3) >= static_cast<std::int32_t>(y5) ? 1u : 0u), \
             y4)

// The generator's eight state words as locals, so that a run of refills
// keeps them in registers, also when other work runs between the refills.
// A copy of the generator's state: wiped when it goes.
struct RefillState {
  std::uint32_t x0, x1, x2, x3, x4, x5, x6, x7;

  explicit RefillState(const std::uint32_t* x) noexcept { load(x); }
  // Set by load() before its first use.
  // cppcheck-suppress uninitMemberVar
  RefillState() noexcept {}
  RefillState(const RefillState&) = delete;
  RefillState& operator=(const RefillState&) = delete;
  ~RefillState() { secureWipe(this, sizeof *this); }

  // One refill; the state as it leaves it (x0 first) goes to out[0 .. 7].
  void refill(std::uint32_t* out) noexcept {
    TESSAVO_REFILL_STEP(x0, x1, x2, x3, x4, x5, x6, x7);
    TESSAVO_REFILL_STEP(x1, x2, x3, x4, x5, x6, x7, x0);
    TESSAVO_REFILL_STEP(x2, x3, x4, x5, x6, x7, x0, x1);
    TESSAVO_REFILL_STEP(x3, x4, x5, x6, x7, x0, x1, x2);
    TESSAVO_REFILL_STEP(x4, x5, x6, x7, x0, x1, x2, x3);
    TESSAVO_REFILL_STEP(x5, x6, x7, x0, x1, x2, x3, x4);
    TESSAVO_REFILL_STEP(x6, x7, x0, x1, x2, x3, x4, x5);
    TESSAVO_REFILL_STEP(x7, x0, x1, x2, x3, x4, x5, x6);
    save(out);
  }

  void load(const std::uint32_t* x) noexcept {
    x0 = x[0];
    x1 = x[1];
    x2 = x[2];
    x3 = x[3];
    x4 = x[4];
    x5 = x[5];
    x6 = x[6];
    x7 = x[7];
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

// Refills the state x in place, `count` times in a row, handing out
// nothing on the way: the generator's own refills, on its own state, with
// no copy of it.
inline void refillInPlace(std::uint32_t* x, std::size_t count) noexcept {
  for (; count != 0; --count) {
    TESSAVO_REFILL_STEP(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
    TESSAVO_REFILL_STEP(x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[0]);
    TESSAVO_REFILL_STEP(x[2], x[3], x[4], x[5], x[6], x[7], x[0], x[1]);
    TESSAVO_REFILL_STEP(x[3], x[4], x[5], x[6], x[7], x[0], x[1], x[2]);
    TESSAVO_REFILL_STEP(x[4], x[5], x[6], x[7], x[0], x[1], x[2], x[3]);
    TESSAVO_REFILL_STEP(x[5], x[6], x[7], x[0], x[1], x[2], x[3], x[4]);
    TESSAVO_REFILL_STEP(x[6], x[7], x[0], x[1], x[2], x[3], x[4], x[5]);
    TESSAVO_REFILL_STEP(x[7], x[0], x[1], x[2], x[3], x[4], x[5], x[6]);
  }
}

#undef TESSAVO_REFILL_STEP

// Refills the state x `count` times in a row and writes the words of each
// refill to out, eight per refill.
inline void refillTimes(std::uint32_t* x, std::uint32_t* out, std::size_t count) noexcept {
  RefillState st(x);
  for (; count != 0; --count, out += 8) st.refill(out);
  st.save(x);
}

// The words of `count` refills in a row from the state at `from`, eight per
// refill, to out; the state they leave is the last eight.
inline void makeRefills(const std::uint32_t* from, std::uint32_t* out, std::size_t count) noexcept {
  RefillState st(from);
  for (; count != 0; --count, out += 8) st.refill(out);
}

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_REFILL_H
