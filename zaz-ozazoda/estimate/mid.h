#pragma once
// The estimate of a whole mid-level program: its cycles, the exchange part
// of them and the per-tile memory it needs at its worst step.
//
// The program is walked in execution order with repeats flattened and
// weighted by how often they run. Values that share one allocation (in-place
// results, repeat carries) form storage groups; a group occupies its bytes
// on each device tile from the step that first names it to the step of its
// last use. Each operation is priced by `operation_cost`, operations alike
// only once; its scratch is spread over the tiles of its first result in
// proportion to their elements.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/estimate/operation_cost.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::estimate::mid {

using memory::MemoryPeaks;
using memory::MemoryUsage;

// How many copies of a value stay resident at once; a value not in the map has one.
using CopyCounts = std::map<::zaz_ozazoda::mid::MidValueId, std::uint32_t>;

// The estimate of a whole program.
struct MidAnalysis {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;  // the part of `cycles` spent in exchange
  MemoryPeaks peaks;

  bool operator==(const MidAnalysis&) const = default;
};

void debug_write(std::string& out, const MidAnalysis& analysis);

// One value's storage, once it is known on every tile. Per-tile arrays have
// one entry per device tile of the program; tiles without elements hold 0.
struct ObservedValue {
  const ::zaz_ozazoda::mid::MidValue& value;
  std::uint64_t root = 0;           // the lowest value index of its storage group
  std::uint64_t shard_bytes = 0;    // the largest per-tile shard
  std::uint64_t aligned_bytes = 0;  // the largest allocation with extras and alignment, before copies
  std::uint32_t copies = 1;
  std::uint64_t bytes = 0;  // the largest per-tile bytes, copies included
  std::span<const std::uint64_t> tile_shard_bytes;
  std::span<const std::uint64_t> tile_bytes;
};

// One step's memory, before its peaks are taken and its dead groups freed.
struct ObservedStep {
  std::uint64_t index = 0;  // position in the flattened step list
  const ::zaz_ozazoda::mid::MidOperation& operation;
  std::uint64_t count = 0;     // how often the step runs
  std::span<const bool> live;  // per value index; set for every live storage root
  MemoryUsage scratch;         // the operation's scratch as priced
  MemoryUsage busiest;         // the occupancy of the fullest tile (the last one on a tie)
  std::span<const MemoryUsage> occupancy;     // per device tile: live groups plus scratch
  std::span<const MemoryUsage> tile_scratch;  // per device tile
};

// Told about every value, then every step, by a walk on the calling thread.
class MemoryObserver {
 public:
  virtual void value(const ObservedValue& value) = 0;
  virtual void step(const ObservedStep& step) = 0;

 protected:
  ~MemoryObserver() = default;
};

// Nothing when the program cannot be estimated: a value's layout does not
// resolve or names tiles beyond the program, an owner map names no device
// tile of the program, a byte count overflows, an operation cannot be
// priced, its scratch cannot be spread over its result, or a repeat iterates
// an empty list.
std::optional<MidAnalysis> analyze(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies);

// Lets go of the per-tile bytes, the scratch spreads and the operation prices
// that walks keep for later walks, once no more are coming: later walks find
// the same, only slower.
void release_kept_value_tiles();

// The same walk, reporting to `observer`; the same result as `analyze`.
std::optional<MidAnalysis> analyze_observed(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies,
                                            MemoryObserver& observer);

// One region as a program of its own: its arguments become unnamed host
// inputs, all of `values` are kept with their ids, and nothing is estimated yet.
::zaz_ozazoda::mid::MidProgram region_program(std::uint16_t tile_count,
                                              std::span<const ::zaz_ozazoda::mid::MidValueId> arguments,
                                              std::span<const ::zaz_ozazoda::mid::MidOperation> operations,
                                              std::span<const ::zaz_ozazoda::mid::MidValueId> yields,
                                              std::span<const ::zaz_ozazoda::mid::MidValue> values);

namespace analyze_storage {

// One operation of the flattened program and how often it runs.
struct Step {
  const ::zaz_ozazoda::mid::MidOperation* operation = nullptr;
  std::uint64_t count = 0;
};

// Appends `operations` run `count` times each; a repeat's body comes before
// the repeat itself and runs `count` times as often (saturating).
void flatten(std::span<const ::zaz_ozazoda::mid::MidOperation> operations, std::uint64_t count,
             std::vector<Step>& steps);
// The steps point into `operations`, so a temporary list is refused.
void flatten(std::vector<::zaz_ozazoda::mid::MidOperation>&& operations, std::uint64_t count,
             std::vector<Step>& steps) = delete;

// Shares an operation's scratch out over the device tiles of its result in
// proportion to each tile's elements, the fullest tile taking all of it;
// entries of other tiles are left alone. `tiles` has one entry per device
// tile. False when the result's layout does not resolve, has no elements,
// names no device tile among `tiles`, or a share overflows.
bool spread_scratch(MemoryUsage scratch, const ::zaz_ozazoda::mid::MidValue& result, std::span<MemoryUsage> tiles);

// The walk with every storage group and the usage reduced to one figure,
// their largest per-tile bytes, as though all met on one tile: peaks never
// below the exact ones, for far less work.
std::optional<MidAnalysis> worst_tile(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies);

// How the walk prices its steps: operations alike (kind, input and first
// result types and owners) once per analysis, as `analyze` does, or every
// step afresh. The result is the same either way.
enum class Pricing : std::uint8_t { PerDistinctOperation, EveryStep };

// `analyze` with the pricing chosen.
std::optional<MidAnalysis> analyze_priced(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies,
                                          Pricing pricing);

}  // namespace analyze_storage

}  // namespace zaz_ozazoda::estimate::mid
