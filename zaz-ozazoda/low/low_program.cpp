/*
 * Splits the schedule of a tile graph into one ordered work list per tile and looks up what the
 * items of those lists refer to. The projection walks the schedule once, adds each step to one
 * list or to all of them, and calls itself for repeat bodies, with a single table of repeat runs
 * shared by all nesting levels. Items carry only indices, so the program keeps the graph beside
 * the lists, and resolving an item turns its index into a pointer into the graph's tables or the
 * repeat runs.
 */
#include "zaz-ozazoda/low/low_program.h"

#include <limits>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::low {

using Op = BlockOperation;

namespace lower_to_tiles {

// Each list keeps the relative order of the schedule. With two tiles, an exchange followed by a
// kernel on tile 1 gives tile 0 the exchange alone and tile 1 the exchange, then the kernel.
std::vector<TileWorkList> project(const BlockRegion& region, std::uint16_t tile_count, std::vector<RepeatRun>& runs,
                                  bool checkpoints) {
  std::vector<TileWorkList> lists(tile_count);
  for (std::uint16_t t = 0; t < tile_count; ++t) lists[t].tile = t;
  const auto everywhere = [&](TileWork item) {
    for (TileWorkList& list : lists) list.work.push_back(item);
  };
  const auto on = [&](std::uint16_t tile) -> TileWorkList& { return element_at(lists, tile, "tile"); };

  for (const Op& step : region.operations) {
    std::visit(support::Overloaded{
                   [&](const Op::Exchange& e) { everywhere({TileWork::Exchange{e.phase}}); },
                   [&](const Op::LocalCopy& c) { on(c.tile).work.push_back({TileWork::LocalCopy{c.copy}}); },
                   [&](const Op::Kernel& k) { on(k.tile).work.push_back({TileWork::Kernel{k.run}}); },
                   [&](const Op::Checkpoint& c) {
                     if (checkpoints) everywhere({TileWork::Checkpoint{c.breakpoint, c.operation}});
                   },
                   [&](const Op::Repeat& r) {
                     const BlockRepeat& repeat = *r.repeat;
                     // Projected once, before this repeat's own runs are added, so nested runs get
                     // the lower numbers. For a repeat inside a repeat on two tiles, starting from
                     // an empty table, the inner runs are 0 and 1 and the outer ones 2 and 3; the
                     // body of run 3 then names run 1, the inner run of the same tile.
                     const std::vector<TileWorkList> bodies = project(repeat.body, tile_count, runs, false);
                     for (const BlockRepeatBinding& binding : repeat.bindings) {
                       // The table's size before the push becomes the run's number, so it must fit
                       // the 32-bit index that the work item holds.
                       KORVEL_INVARIANT(runs.size() <= std::numeric_limits<std::uint32_t>::max(),
                                        "too many projected repeat instances");
                       const auto number = static_cast<std::uint32_t>(runs.size());
                       runs.push_back({binding, element_at(bodies, binding.tile, "tile"), repeat.provenance,
                                       repeat.iterations});
                       on(binding.tile).work.push_back({TileWork::Repeat{number}});
                     }
                   },
               },
               step.kind);
  }
  return lists;
}

}  // namespace lower_to_tiles

LowProgram LowProgram::project(std::shared_ptr<const TileGraph> graph, bool checkpoints) {
  KORVEL_INVARIANT(graph != nullptr, "projecting a missing tile graph");
  LowProgram program;
  // Must come before the move below, which leaves `graph` null.
  program.tiles = lower_to_tiles::project(graph->schedule, graph->tile_count, program.repeat_runs, checkpoints);
  program.graph = std::move(graph);
  return program;
}

// The pointers lead into the graph's tables and `repeat_runs`, so growing or replacing one of
// these while a reference is in use leaves it dangling.
TileWorkRef LowProgram::resolve(const TileWork& item) const& {
  TileWorkRef ref{item};
  if (const auto* c = item.get_if<TileWork::LocalCopy>()) {
    ref.copy = &element_at(graph->local_copies, c->copy.value, "local copy");
  } else if (const auto* k = item.get_if<TileWork::Kernel>()) {
    ref.kernel = &element_at(graph->kernel_runs, k->run, "kernel run");
  } else if (const auto* r = item.get_if<TileWork::Repeat>()) {
    ref.repeat = &element_at(repeat_runs, r->run, "repeat run");
  }
  return ref;
}

std::vector<TileWorkRef> LowProgram::work(std::uint16_t tile) const& {
  std::vector<TileWorkRef> refs;
  if (tile >= tiles.size()) return refs;
  refs.reserve(tiles[tile].work.size());
  for (const TileWork& item : tiles[tile].work) refs.push_back(resolve(item));
  return refs;
}

// References are written as bare indices; the copy, kernel run or repeat run behind them is not
// looked up, so no program is needed here.
void debug_write(std::string& out, const TileWork& work) {
  std::visit(support::Overloaded{
                 [&](const TileWork::Exchange& e) { support::DebugTuple(out, "Exchange").field(e.phase).finish(); },
                 [&](const TileWork::LocalCopy& c) { support::DebugTuple(out, "LocalCopy").field(c.copy).finish(); },
                 [&](const TileWork::Kernel& k) { support::DebugTuple(out, "Kernel").field(k.run).finish(); },
                 [&](const TileWork::Repeat& r) { support::DebugTuple(out, "Repeat").field(r.run).finish(); },
                 [&](const TileWork::Checkpoint& c) {
                   support::DebugStruct(out, "Checkpoint")
                       .field("breakpoint", c.breakpoint)
                       .field("operation", c.operation)
                       .finish();
                 },
             },
             work.kind);
}

void debug_write(std::string& out, const TileWorkList& list) {
  support::DebugStruct(out, "TileWorkList").field("work", list.work).field("tile", list.tile).finish();
}

void debug_write(std::string& out, const LowProgram& program) {
  support::DebugStruct text(out, "LowProgram");
  // A default-constructed program has no graph; its text then consists of the tiles alone.
  if (program.graph) {
    const TileGraph& graph = *program.graph;
    text.field("tile_count", graph.tile_count)
        .field("values", graph.values)
        .field("exchange_phases", graph.exchange_phases)
        .field("schedule", graph.schedule)
        .field("kernel_runs", graph.kernel_runs)
        .field("local_copies", graph.local_copies);
  }
  text.field("tiles", program.tiles).finish();
}

}  // namespace zaz_ozazoda::low
