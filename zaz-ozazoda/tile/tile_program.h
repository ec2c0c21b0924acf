#pragma once
// One tile's work as the code emitter takes it: exchanges, routine calls,
// repeats with moving pointers, and diagnostic checkpoints.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zaz-ozazoda/storage/tile_address.h"
#include "zaz-ozazoda/tile/row_layout.h"

namespace zaz_ozazoda::tile {

struct TileStep {
  // Runs one exchange phase's row.
  struct Exchange {
    std::vector<std::uint32_t> words;
    std::uint32_t address = 0;
    std::vector<ExchangePatch> patches;  // only inside a repeat
    std::optional<ExchangeSetupPatch> setup;
    std::uint32_t receive_address = 0;
    bool active = false;
    // The base of outgoing data inside a repeat; a repeat pointer.
    std::optional<storage::TileAddress> outgoing_base;
    // Written to exchange register 0xA6 by an active step (1 when absent).
    std::optional<std::uint32_t> control;
    std::optional<std::uint16_t> register_a0;
    std::optional<std::uint16_t> register_a1;
    std::uint8_t register_a3 = 0;  // 0: not written
    bool preserve_bases = false;    // leave 0xA4 and 0xA7 as they are
    bool leading_boundary = false;  // the row itself starts with 0x41800003
    bool operator==(const Exchange&) const = default;
  };

  // Calls one routine: the output in register 2, the inputs after it, then
  // the immediates.
  struct Compute {
    std::string symbol;
    std::vector<storage::TileAddress> inputs;
    std::vector<std::uint32_t> immediates;
    storage::TileAddress output = storage::TileAddress::absolute(0);
    bool operator==(const Compute&) const = default;
  };

  // Runs `body` `count` times; pointer k starts at its first address and
  // moves by its stride after every iteration.
  struct Repeat {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers;  // (first address, stride)
    std::vector<TileStep> body;
    std::uint32_t count = 0;
    bool operator==(const Repeat&) const;
  };

  struct Checkpoint {
    std::uint32_t operation = 0;  // the graph operation
    std::uint8_t breakpoint = 0;  // 0 or 1
    bool operator==(const Checkpoint&) const = default;
  };

  std::variant<Exchange, Compute, Repeat, Checkpoint> kind;
  // Where the runtime stores a cycle sample taken around the step; set by
  // profile instrumentation.
  std::optional<std::uint32_t> sample_before;
  std::optional<std::uint32_t> sample_after;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind);
  }
  bool operator==(const TileStep&) const = default;
};

inline bool TileStep::Repeat::operator==(const Repeat& other) const {
  return pointers == other.pointers && body == other.body && count == other.count;
}

struct TileProgram {
  std::vector<TileStep> steps;
  std::uint16_t tile = 0;
  bool operator==(const TileProgram&) const = default;
};

void debug_write(std::string& out, const TileStep& step);
void debug_write(std::string& out, const TileProgram& program);

}  // namespace zaz_ozazoda::tile
