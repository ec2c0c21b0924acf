/*
 * Turns two physical tile numbers into exchange timing by plain arithmetic on their bit fields.
 * Both results rest on one signed lateral distance: its magnitude adds to the cycle count, and its
 * sign picks the send direction.
 */
#include "ipu-target/ipu21/fabric.h"

#include <algorithm>
#include <cstdlib>

namespace ipu_target::ipu21::fabric {
namespace {

struct TileFields {
  std::int32_t side, pair, row, half, column;
};

TileFields fields(std::uint16_t tile) {
  return {tile & 1, (tile >> 1) & 1, (tile >> 2) & 0xF, (tile >> 5) & 1, (tile >> 6) & 0x1F};
}

// Rows 0..7 face rows 15..8.
std::int32_t fold(std::int32_t row) { return row < 8 ? row : 15 - row; }

std::int32_t base_offset(const TileFields& r) {
  if (r.pair == 0) return r.half == r.side ? 1 : 5;
  return r.half == r.side ? 2 : 4;
}

std::int32_t lateral_distance(const TileFields& s, const TileFields& r) {
  return base_offset(r) + 6 * (fold(r.row) - fold(s.row) - (s.side ^ s.half));
}

}  // namespace

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  const TileFields s = fields(sender);
  const TileFields r = fields(receiver);
  const std::int32_t distance = lateral_distance(s, r);
  const std::int32_t hop = s.half != r.half ? 16 - s.row % 8 : s.row % 8 + 1;
  // For 0 -> 32 the receiver has row 8 (folded to 7) and base 5, so distance is 47, hop is 16 and
  // the sum is -28 - 8 + 16 + 47 - 31 = -4.
  return 2 * (s.column - r.column) + 4 * fold(s.row) - 4 * fold(r.row) - r.row + 8 * s.half + hop +
         std::abs(distance) - 31;
}

std::int32_t paired_time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  // Flipping the pair bit makes the result the same for either tile of the pair.
  return std::max(time_to_mux(sender, receiver), time_to_mux(sender, static_cast<std::uint16_t>(receiver ^ 2u)));
}

std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return lateral_distance(fields(sender), fields(receiver)) > 0 ? 1 : 2;
}

}  // namespace ipu_target::ipu21::fabric
