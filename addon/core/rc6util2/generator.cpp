// The seeded word generator: eight state words from a 32-byte seed, refilled
// in place every eight words.
#include <algorithm>
#include <cstring>

#include "rc6util2.h"
#include "refill.h"

namespace tessavo {

WordGenerator::WordGenerator(const std::uint8_t* seed) noexcept : state_{}, drawIndex_(8) {
  for (int k = 0; k < 8; ++k) {
    state_[k] = std::uint32_t{seed[4 * k]} | (std::uint32_t{seed[4 * k + 1]} << 8) |
                (std::uint32_t{seed[4 * k + 2]} << 16) |
                (std::uint32_t{seed[4 * k + 3]} << 24);
  }
  // Nine words are drawn and dropped: the first takes a refill, the ninth a
  // second one, and one word of that is used.
  rc6::refillInPlace(state_, 2);
  drawIndex_ = 1;
}

WordGenerator::~WordGenerator() {
  secureWipe(state_, sizeof state_);
  drawIndex_ = 0;
}

void WordGenerator::refill() noexcept { rc6::refillInPlace(state_, 1); }

void WordGenerator::draw(std::uint32_t* out, std::size_t n) noexcept {
  while (n != 0) {
    if (drawIndex_ == 8) {
      if (n >= 8) {
        // Whole refills go straight out; the state is then the last of them,
        // all of it handed out.
        const std::size_t whole = n / 8;
        rc6::refillTimes(state_, out, whole);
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

}  // namespace tessavo
