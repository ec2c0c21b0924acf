#pragma once
// The entry of tile memory placement: checks its inputs, analyses the
// program once and places every tile in parallel. Each tile tries the
// first-fit pass in start order, then a lifetime-aware pass in size order,
// then the bounded search; only running out of memory moves a tile on to the
// next strategy.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/arena.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::place {

// Gives every block value of the program an address on its tile and places
// the auxiliary storage of each tile beside it (one list per tile index;
// fewer lists than tiles leave the rest without, more extend the placement).
std::expected<Placement, PlacementError> place_with_auxiliary(const low::LowProgram& program,
                                                              std::span<const memory::AddressRange> base_ranges,
                                                              std::uint32_t interleaved_offset,
                                                              std::span<const std::vector<AuxiliaryRequest>> auxiliary);

// The analysis `place_with_auxiliary` places from, covering `auxiliary_tiles`
// tiles at least; it does not depend on the offset or the requests, so
// trials at several offsets can share one.
std::expected<AllocationAnalysis, PlacementError> analyze_for_placement(const low::LowProgram& program,
                                                                       std::size_t auxiliary_tiles);

// `place_with_auxiliary` from `analyze_for_placement(program, auxiliary.size())`.
std::expected<Placement, PlacementError> place_with_auxiliary(const low::LowProgram& program,
                                                              const AllocationAnalysis& analysis,
                                                              std::span<const memory::AddressRange> base_ranges,
                                                              std::uint32_t interleaved_offset,
                                                              std::span<const std::vector<AuxiliaryRequest>> auxiliary);

// One tile, from the shared read-only inputs; `analysis` covers the tile.
std::expected<TilePlacement, PlacementError> place_tile(std::size_t tile, const low::LowProgram& program,
                                                        std::span<const memory::AddressRange> base_ranges,
                                                        std::uint32_t interleaved_offset,
                                                        const AllocationAnalysis& analysis,
                                                        std::span<const AuxiliaryRequest> auxiliary);

// The arena and addresses of the strategy that placed the tile.
struct TileAttempt {
  Arena arena;
  AddressMap addresses;
};

// The three strategies for one tile's requests, from a pristine arena.
std::expected<TileAttempt, PlacementError> allocate_tile(const low::TileGraph& graph, std::uint16_t tile,
                                                         std::vector<AllocationRequest> requests,
                                                         const RootMembers& members,
                                                         std::span<const std::uint32_t> offsets,
                                                         const Arena& pristine);

// The stride of every iterated group, keyed by the group's own shard: the
// distance between successive values, or the span of the root of a single
// value. Fails unless the values form a word-aligned sequence.
std::expected<AddressMap, PlacementError> iterated_strides(std::span<const IteratedGroup> groups,
                                                           const AddressMap& addresses,
                                                           std::span<const std::size_t> roots, const Arena& arena);

}  // namespace zaz_ozazoda::place
