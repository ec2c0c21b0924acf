#pragma once
// The tile steps the hand-made stress programs are written in, and the
// little-endian image of the words they place in tile memory.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/storage/tile_address.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace korvel::exchange_stress {

// An exchange step running `words` at `address` that writes its receive base
// (0) and its send base (`send_base`, or none) before the row.
zaz_ozazoda::tile::TileStep exchange_step(std::vector<std::uint32_t> words, std::uint32_t address,
                                          std::optional<zaz_ozazoda::storage::TileAddress> send_base, bool active);

// The on-tile check that `words` words at `received` equal those at
// `expected`; the received buffer is also the call's site.
zaz_ozazoda::tile::TileStep assert_equal_step(zaz_ozazoda::storage::TileAddress received,
                                              zaz_ozazoda::storage::TileAddress expected, std::uint32_t words);

// `body` run `count` times with the repeat pointers (start, stride).
zaz_ozazoda::tile::TileStep repeat_step(std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers,
                                        std::vector<zaz_ozazoda::tile::TileStep> body, std::uint32_t count);

std::vector<std::uint8_t> words_bytes(std::span<const std::uint32_t> words);

}  // namespace korvel::exchange_stress
