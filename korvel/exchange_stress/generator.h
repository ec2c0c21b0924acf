/*
 * Turns a 64-bit state into a repeatable stream of numbers. Each step advances the state and folds
 * the halves of a 128-bit product; the bounded draws scale a step and keep the high half. Every
 * draw uses up at least one step, so adding, removing or reordering calls changes all later
 * values.
 */
#pragma once
// The exchange-stress generator: a wyrand step with bounded draws by
// multiply-and-reject, fixed draw by draw so that a seed names one package.
#include <cstdint>
#include <span>
#include <utility>

namespace korvel::exchange_stress {

class StressGenerator {
  __extension__ using Wide = unsigned __int128;

 public:
  explicit StressGenerator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t step() {
    state_ += 0x2D358DCCAA6C78A5ull;
    const Wide product =
        static_cast<Wide>(state_) * static_cast<Wide>(state_ ^ 0x8BB84B93962EACC9ull);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  // 0..m-1; m must be at least 1.
  std::uint64_t pick64(std::uint64_t m) {
    Wide product = static_cast<Wide>(step()) * m;
    if (static_cast<std::uint64_t>(product) < m) {
      const std::uint64_t threshold = (0 - m) % m;
      while (static_cast<std::uint64_t>(product) < threshold) product = static_cast<Wide>(step()) * m;
    }
    return static_cast<std::uint64_t>(product >> 64);
  }
  // Uses the low 32 bits of a step but consumes the whole step. For m = 9 the threshold is 2^32
  // mod 9 = 4, so products with a low half of 0 to 3 are redrawn, which leaves each result equally
  // likely.
  std::uint32_t pick32(std::uint32_t m) {
    std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(step())) * m;
    if (static_cast<std::uint32_t>(product) < m) {
      const std::uint32_t threshold = (0u - m) % m;
      while (static_cast<std::uint32_t>(product) < threshold)
        product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(step())) * m;
    }
    return static_cast<std::uint32_t>(product >> 32);
  }
  // a..=b
  std::uint64_t range64(std::uint64_t a, std::uint64_t b) { return a + pick64(b - a + 1); }
  std::uint32_t range32(std::uint32_t a, std::uint32_t b) { return a + pick32(b - a + 1); }
  bool flip() { return (step() & 1) == 0; }
  // Swaps item i with one at 0 to i, so lists of fewer than two items draw nothing.
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = 1; i < items.size(); ++i) std::swap(items[i], items[pick64(i + 1)]);
  }

 private:
  std::uint64_t state_;
};

}  // namespace korvel::exchange_stress
