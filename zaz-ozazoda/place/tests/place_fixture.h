/*
 * Builds one-axis byte shards and turns finished tile graphs into low-level programs. A test adds
 * its values and schedule to a graph first, then hands the graph over to be projected.
 */
#pragma once
// Tile graphs and programs for the placement tests.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"

namespace zaz_ozazoda::place::fixture {

using namespace zaz_ozazoda::low::fixture;

// A one-axis shard of `bytes` one-byte elements.
inline low::BlockValueId add_bytes(low::TileGraph& graph, std::uint32_t bytes, std::uint16_t tile = 0,
                                   low::ShardDefinition definition = low::ShardDefinition::staging(),
                                   tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard) {
  const auto id = add_value(graph, {{axis(0, bytes, bytes)}, tensor::Precision::f8f143(0),
                                    tensor::ElementOrder::row_major(), definition, tile});
  // The class is patched onto the last value of the graph, which relies on add_value having just
  // appended it.
  graph.values.back().tensor_type.format.layout.memory_class = memory_class;
  return id;
}

inline low::LowProgram project(low::TileGraph graph) {
  // A graph that leaves its tile count at 0 gets two tiles; a count set by the test is kept.
  if (graph.tile_count == 0) graph.tile_count = 2;
  return low::LowProgram::project(std::make_shared<const low::TileGraph>(std::move(graph)), false);
}

}  // namespace zaz_ozazoda::place::fixture
