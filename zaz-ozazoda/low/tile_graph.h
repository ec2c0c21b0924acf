#pragma once
// The low-level program for all tiles: per-tile shard values and one logical
// schedule of exchange phases, local copies, kernel runs, repeats and
// diagnostic checkpoints over them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/low/copy.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/provenance.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/storage/movement.h"

namespace zaz_ozazoda::low {

struct ExchangePhaseIdTag {
  static constexpr std::string_view name = "ExchangePhaseId";
};
struct LocalCopyIdTag {
  static constexpr std::string_view name = "LocalCopyId";
};
// Position in the graph's exchange phases.
using ExchangePhaseId = graph::Id<ExchangePhaseIdTag>;
// Position in the graph's local-copy table.
using LocalCopyId = graph::Id<LocalCopyIdTag>;

// The element of `list` at `index`; an index outside it is a broken invariant
// of whoever built the graph.
template <class List>
decltype(auto) element_at(List&& list, std::size_t index, std::string_view what) {
  KORVEL_INVARIANT(index < std::size(list), "{} index out of bounds: the len is {} but the index is {}", what,
                   std::size(list), index);
  return list[index];
}

// One source view sent to one or more destination views during one phase;
// every pair moves the same number of bytes.
struct LogicalExchange {
  ShardView source;
  std::vector<ShardView> destinations;  // sorted, without duplicates
  zaz_ozazoda::storage::movement::CopyOrder order = zaz_ozazoda::storage::movement::CopyOrder::Semantic;

  // The order the exchange's byte spans are paired in: a semantic exchange
  // between shards stored in one element order moves raw physical spans.
  zaz_ozazoda::storage::movement::CopyOrder span_order(std::span<const BlockValue> values) const;

  bool operator==(const LogicalExchange&) const = default;
};

struct ExchangePhase {
  std::vector<LogicalExchange> exchanges;
  WorkProvenance provenance;
  ExchangePhaseId id;  // its own position

  bool operator==(const ExchangePhase&) const = default;
};

// The shards one tile binds for one loop-carried value.
struct RepeatCarried {
  BlockValueId input;     // the value entering the first iteration
  BlockValueId argument;  // the body's view of it
  BlockValueId yield;     // what the body yields for the next iteration
  BlockValueId result;    // the value after the last iteration

  std::array<BlockValueId, 4> shards() const { return {input, argument, yield, result}; }
  bool operator==(const RepeatCarried&) const = default;
};

// The shards one tile binds for one loop-invariant value.
struct RepeatInvariant {
  BlockValueId input;
  BlockValueId argument;

  bool operator==(const RepeatInvariant&) const = default;
};

// One iterated input: the body argument is bound to one member per iteration.
struct RepeatIterated {
  std::vector<BlockValueId> members;  // in iteration order
  BlockValueId argument;

  bool operator==(const RepeatIterated&) const = default;
};

struct BlockRepeatBinding {
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariant;
  std::vector<RepeatIterated> iterated;
  std::uint16_t tile = 0;

  // Every shard the binding names: the carried ones, the invariant ones, then
  // each iterated argument followed by its members. Duplicates stay.
  std::vector<BlockValueId> bound_shards() const;

  bool operator==(const BlockRepeatBinding&) const = default;
};

struct BlockRepeat;

// One step of a region. Only a repeat owns data of its own; every other
// step is a handful of plain numbers.
struct BlockOperation {
  // One exchange phase; involves every tile.
  struct Exchange {
    ExchangePhaseId phase;
    bool operator==(const Exchange&) const = default;
  };
  struct LocalCopy {
    std::uint16_t tile = 0;
    LocalCopyId copy;
    bool operator==(const LocalCopy&) const = default;
  };
  struct Kernel {
    std::uint16_t tile = 0;
    std::uint32_t run = 0;  // position in the graph's kernel runs
    bool operator==(const Kernel&) const = default;
  };
  // Owns its repeat; copies are deep.
  struct Repeat {
    std::unique_ptr<BlockRepeat> repeat;

    explicit Repeat(BlockRepeat value);
    Repeat(const Repeat& other);
    Repeat(Repeat&&) noexcept = default;
    Repeat& operator=(const Repeat& other);
    Repeat& operator=(Repeat&&) noexcept = default;
    ~Repeat();

    bool operator==(const Repeat& other) const;
  };
  // A diagnostic checkpoint after a graph operation; involves every tile.
  struct Checkpoint {
    std::uint8_t breakpoint = 0;  // alternates 0 and 1
    graph::OperationId operation;
    bool operator==(const Checkpoint&) const = default;
  };

  using Kind = std::variant<Exchange, LocalCopy, Kernel, Repeat, Checkpoint>;
  Kind kind;

  static BlockOperation exchange(ExchangePhaseId phase) { return {Exchange{phase}}; }
  static BlockOperation local_copy(std::uint16_t tile, LocalCopyId copy) { return {LocalCopy{tile, copy}}; }
  static BlockOperation kernel(std::uint16_t tile, std::uint32_t run) { return {Kernel{tile, run}}; }
  static BlockOperation repeat(BlockRepeat repeat);
  static BlockOperation checkpoint(std::uint8_t breakpoint, graph::OperationId operation) {
    return {Checkpoint{breakpoint, operation}};
  }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind);
  }

  bool operator==(const BlockOperation&) const = default;
};

struct BlockRegion {
  std::vector<BlockOperation> operations;

  // Removes every step the predicate refuses, keeping the order of the rest.
  // Repeat steps always stay; their bodies are filtered the same way.
  void retain(const std::function<bool(const BlockOperation&)>& keep);

  bool operator==(const BlockRegion&) const = default;
};

struct BlockRepeat {
  std::vector<BlockRepeatBinding> bindings;  // one per tile, in tile order
  BlockRegion body;
  WorkProvenance provenance;
  std::uint32_t iterations = 0;

  bool operator==(const BlockRepeat&) const = default;
};

struct TileGraph {
  std::vector<BlockValue> values;             // value i has id i
  std::vector<ExchangePhase> exchange_phases;  // phase i has id i
  std::vector<mid::MidInput> inputs;
  BlockRegion schedule;
  std::vector<kernel::KernelRun> kernel_runs;  // a kernel step names one by position
  std::vector<CopyRun> local_copies;          // a local-copy step names one by `LocalCopyId`
  // The shard views that together hold each mid-level value, by its id.
  std::vector<std::vector<ShardView>> value_views;
  std::vector<mid::MidValueId> yields;
  std::vector<mid::MidValue> mid_values;
  std::vector<std::pair<graph::OperationId, std::vector<mid::MidValueId>>> operation_results;
  std::uint16_t tile_count = 0;
  // Set once padding clears were removed because tile memory is initialised
  // when the package is loaded.
  bool load_time_padding = false;

  // How many times each phase runs in one execution of the program
  // (saturating).
  std::vector<std::uint64_t> exchange_multiplicities() const;
};

void debug_write(std::string& out, const LogicalExchange& exchange);
void debug_write(std::string& out, const ExchangePhase& phase);
void debug_write(std::string& out, const RepeatCarried& carried);
void debug_write(std::string& out, const RepeatInvariant& invariant);
void debug_write(std::string& out, const RepeatIterated& iterated);
void debug_write(std::string& out, const BlockRepeatBinding& binding);
void debug_write(std::string& out, const BlockOperation& operation);
void debug_write(std::string& out, const BlockRegion& region);
void debug_write(std::string& out, const BlockRepeat& repeat);

}  // namespace zaz_ozazoda::low
