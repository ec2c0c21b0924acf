#pragma once
// The tile graph projected per tile: what each tile does, in order, and every
// repeat as one tile runs it.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::low {

// One work item of one tile.
struct TileWork {
  struct Exchange {
    ExchangePhaseId phase;
    bool operator==(const Exchange&) const = default;
  };
  struct LocalCopy {
    LocalCopyId copy;
    bool operator==(const LocalCopy&) const = default;
  };
  struct Kernel {
    std::uint32_t run = 0;  // position in the graph's kernel runs
    bool operator==(const Kernel&) const = default;
  };
  struct Repeat {
    std::uint32_t run = 0;  // position in the program's repeat runs
    bool operator==(const Repeat&) const = default;
  };
  struct Checkpoint {
    std::uint8_t breakpoint = 0;
    graph::OperationId operation;
    bool operator==(const Checkpoint&) const = default;
  };

  using Kind = std::variant<Exchange, LocalCopy, Kernel, Repeat, Checkpoint>;
  Kind kind;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }

  bool operator==(const TileWork&) const = default;
};

struct TileWorkList {
  std::vector<TileWork> work;
  std::uint16_t tile = 0;

  bool operator==(const TileWorkList&) const = default;
};

// One repeat as one tile runs it; its body refers to inner runs by number.
struct RepeatRun {
  BlockRepeatBinding binding;  // the repeat's binding for this tile
  TileWorkList body;
  WorkProvenance provenance;
  std::uint32_t iterations = 0;

  bool operator==(const RepeatRun&) const = default;
};

// A work item with the copy, kernel run or repeat run it names (nothing for
// exchanges and checkpoints). Borrows the program.
struct TileWorkRef {
  TileWork work;
  const CopyRun* copy = nullptr;
  const kernel::KernelRun* kernel = nullptr;
  const RepeatRun* repeat = nullptr;
};

struct LowProgram {
  std::vector<TileWorkList> tiles;  // tile i at position i
  std::vector<RepeatRun> repeat_runs;
  std::shared_ptr<const TileGraph> graph;

  // Projects the graph's schedule for its tile count; `checkpoints` keeps the
  // diagnostic checkpoints.
  static LowProgram project(std::shared_ptr<const TileGraph> graph, bool checkpoints);

  // The item with what it names; an index outside its table is a broken
  // invariant.
  TileWorkRef resolve(const TileWork& item) const&;
  TileWorkRef resolve(const TileWork& item) const&& = delete;
  // The tile's work list resolved, in order; empty for a tile without a list.
  std::vector<TileWorkRef> work(std::uint16_t tile) const&;
  std::vector<TileWorkRef> work(std::uint16_t tile) const&& = delete;
};

namespace lower_to_tiles {

// One work list per tile for `region`: exchanges and (when asked for)
// checkpoints on every tile, copies and kernels on their own tile, and one
// repeat run per binding of each repeat, appended to `runs` after the runs of
// the repeats nested in its body. Checkpoints inside repeat bodies are never
// projected.
std::vector<TileWorkList> project(const BlockRegion& region, std::uint16_t tile_count, std::vector<RepeatRun>& runs,
                                  bool checkpoints);

}  // namespace lower_to_tiles

void debug_write(std::string& out, const TileWork& work);
void debug_write(std::string& out, const TileWorkList& list);
// The tile graph's values, exchange phases, schedule, kernel runs and local
// copies, then every tile's work.
void debug_write(std::string& out, const LowProgram& program);

}  // namespace zaz_ozazoda::low
