/*
 * Builds small in-memory application values for tests: helpers make segments, tiles, bindings and
 * host calls, and small_application() combines them into one package. Each call returns a fresh
 * value, so a test can change one field, or extend it as full_application() does, without
 * affecting other tests.
 */
#pragma once
// Small packages that pass validation, for the tests to break one rule at a time.
#include "ipu-package/application.h"
#include "ipu-target/ipu21/tile_memory_map.h"

namespace ipu_package::testing {

namespace tile_memory = ipu_target::ipu21::tile_memory;

inline Segment segment(std::uint32_t address, std::uint32_t memory_size, std::vector<std::uint8_t> data = {},
                       std::uint32_t flags = 5) {
  return Segment{address, memory_size, flags, std::move(data)};
}

inline TileImage tile(std::uint32_t physical_tile, std::vector<Segment> segments = {}) {
  // An empty list, passed or defaulted, gets this eight-byte segment, so a tile without segments
  // must be cleared after the call.
  if (segments.empty()) segments.push_back(segment(0x4c010, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
  return TileImage{physical_tile, 0x4c010, 0, tile_memory::kRuntimeState.start, std::move(segments)};
}

// The runtime state's zero-filled segment.
inline Segment runtime_state(std::vector<std::uint8_t> data = {}) {
  const auto state = tile_memory::kRuntimeState;
  return segment(state.start, state.end - state.start, std::move(data), 3);
}

inline Binding binding(std::string name, std::vector<RegionSlice> slices, std::string type = "f32") {
  // The shape is one dimension holding the slice count, not the element count: two slices give
  // {2}. Tests needing another shape overwrite it.
  return Binding{std::move(name), std::move(type), {static_cast<std::uint32_t>(slices.size())}, std::move(slices)};
}

inline HostCall call(std::string name, std::uint32_t page, std::uint32_t slices) {
  HostCall c;
  c.name = std::move(name);
  // Slices lie end to end, 16 bytes each: with two, the second starts at 16.
  for (std::uint32_t i = 0; i < slices; ++i) c.inputs.push_back({page, 16ull * i, 16ull * i, 16});
  // One batch covers all slices; with none, both lists stay empty.
  if (slices > 0) c.input_batch_ends = {slices};
  return c;
}

// Two tiles, one input, one output, a host exchange with one call.
inline Application small_application() {
  Application app;
  app.tiles = {tile(0), tile(7)};
  app.inputs = {binding("input.0", {{0, 0x60000, 0, 16}, {7, 0x60000, 16, 16}})};
  app.outputs = {binding("output.0", {{7, 0x61000, 0, 8}})};
  app.host_exchange.pages = {{0, 4096}, {1, 1 << 20}};
  app.host_exchange.attached_pages = {0, 1};
  app.host_exchange.startup_mark = 23;
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  app.host_exchange.calls = {call("run", 1, 2)};
  app.entry_points = {{"run", 0, 0}};
  app.device_config_writes = {{0x100, 1}, {0x104, 2}};
  return app;
}

}  // namespace ipu_package::testing
