/*
 * Wraps hand-made exchange, equality-check and repeat steps in TileStep records whose two trailing
 * optionals stay empty, and flattens words into bytes for tile memory; exchange_step and
 * repeat_step take their vectors by value and move them into the step.
 */
#include "korvel/exchange_stress/tile_steps.h"

#include "korvel/exchange_stress/stress_package.h"

namespace korvel::exchange_stress {

using zaz_ozazoda::storage::TileAddress;
using zaz_ozazoda::tile::TileStep;

TileStep exchange_step(std::vector<std::uint32_t> words, std::uint32_t address, std::optional<TileAddress> send_base,
                       bool active) {
  TileStep::Exchange exchange;
  exchange.words = std::move(words);
  exchange.address = address;
  exchange.active = active;
  exchange.outgoing_base = std::move(send_base);
  return TileStep{std::move(exchange), std::nullopt, std::nullopt};
}

TileStep assert_equal_step(TileAddress received, TileAddress expected, std::uint32_t words) {
  return TileStep{TileStep::Compute{kAssertEqualSymbol, {received, expected}, {words}, received}, std::nullopt,
                  std::nullopt};
}

TileStep repeat_step(std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers, std::vector<TileStep> body,
                     std::uint32_t count) {
  return TileStep{TileStep::Repeat{std::move(pointers), std::move(body), count}, std::nullopt, std::nullopt};
}

// Shifting puts the low byte first whatever the host's own byte order: 0x11223344 becomes 44 33 22
// 11, and an empty span gives an empty vector.
std::vector<std::uint8_t> words_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * words.size());
  for (const std::uint32_t w : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return bytes;
}

}  // namespace korvel::exchange_stress
