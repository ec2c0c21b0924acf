/*
 * Translates the scheduled work of a program into a step list for each tile. make() lays out the
 * exchange rows of every tile once to learn the largest size and checks that this fits below the
 * executable limit. lower_tile() then lays out one tile's rows at the real base and walks its work
 * through WorkLowering, which resolves addresses and recurses into repeat bodies. Tiles past the
 * scheduled count walk tile 0's list instead and keep only exchanges, repeats and checkpoints.
 */
#include "zaz-ozazoda/tile/lowering.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "support/debug.h"
#include "support/error.h"
#include "support/overloaded.h"
#include "support/parallel.h"
#include "zaz-ozazoda/kernel/materialize.h"

namespace zaz_ozazoda::tile {

// Lowers the work of one tile against its laid-out rows.
struct WorkLowering {
  // Both references are borrowed, so the object must not outlive the lowering or the layout;
  // lower_tile() keeps it on the stack beside them.
  const TileProgramLowering& lowering;
  const ExchangeLayout& layout;
  std::uint16_t tile;

  using Steps = std::expected<std::vector<TileStep>, TileLoweringError>;

  const low::LowProgram& program() const { return *lowering.program_; }
  const low::TileGraph& graph() const { return *program().graph; }

  std::expected<storage::TileAddress, TileLoweringError> resolve(const low::storage::AddressOverrides& pointers,
                                                                 low::BlockValueId value,
                                                                 std::uint32_t offset) const {
    // `pointers` is empty at the top level. In a repeat body it maps each iterated argument to a
    // relative address, which is how a step comes to refer to a frame pointer instead of a fixed
    // place.
    auto address =
        low::storage::resolve_address(graph().values, lowering.placement_->addresses, pointers, value, offset);
    if (!address) return std::unexpected(TileLoweringError(std::move(address.error())));
    return *address;
  }

  std::expected<TileStep, TileLoweringError> exchange_step(low::ExchangePhaseId id,
                                                           const low::storage::AddressOverrides& pointers,
                                                           bool in_repeat) const {
    // The phase supplies the outgoing base, the layout the row as placed for this tile. Both are
    // needed, so an id absent from either is an unknown exchange.
    const auto phase = lowering.phases_.find(id);
    const auto placed = layout.exchanges.find(id);
    if (phase == lowering.phases_.end() || placed == layout.exchanges.end())
      return std::unexpected(TileLoweringError::UnknownExchange{});
    TileStep::Exchange step;
    const auto& bases = phase->second->outgoing_bases;
    // The list of bases may be shorter than the tile count; a tile beyond its end, or one with an
    // empty entry, gets no outgoing base.
    if (tile < bases.size() && bases[tile]) {
      auto base = resolve(pointers, bases[tile]->first, bases[tile]->second);
      if (!base) return std::unexpected(std::move(base.error()));
      // Only a pointer that moves with the iterations makes a base.
      if (!base->relative_address()) return std::unexpected(TileLoweringError::InvalidRepeat{});
      step.outgoing_base = *base;
    }
    step.words = placed->second.words;
    step.address = placed->second.address;
    step.setup = placed->second.setup;
    step.receive_address = placed->second.receive_address;
    step.active = placed->second.active;
    // Patches vary a row by iteration, and the validation in emit.cpp refuses them outside a
    // repeat, so they are left out there.
    if (in_repeat) step.patches = placed->second.patches;
    return TileStep{std::move(step)};
  }

  std::expected<TileStep, TileLoweringError> copy_step(const low::CopyRun& copy,
                                                       const low::storage::AddressOverrides& pointers) const {
    auto destination = resolve(pointers, copy.operation.destination.shard, copy.operation.destination.offset);
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto source = resolve(pointers, copy.operation.source.shard, copy.operation.source.offset);
    if (!source) return std::unexpected(std::move(source.error()));
    // A copy becomes an ordinary compute step with one input. By the emitter's register order the
    // destination goes to register 2, the source to 3 and the routine's arguments from 4 on.
    TileStep::Compute step;
    step.symbol = std::string(low::routine_symbol(copy.routine));
    step.inputs = {*source};
    step.output = *destination;
    step.immediates = copy.call().arguments;
    return TileStep{std::move(step)};
  }

  std::expected<TileStep, TileLoweringError> kernel_step(const kernel::KernelRun& run,
                                                         const low::storage::AddressOverrides& pointers) const {
    auto call = kernel::materialize_kernel_run(run, graph().values, lowering.placement_->addresses, pointers,
                                               lowering.plan_->implementation_symbols);
    if (!call) return std::unexpected(TileLoweringError(std::move(call.error())));
    // Output 0 travels in its own register; leaving its copy among the
    // operands would shift every later operand and scalar argument by one
    // register against the kernels' argument lists.
    std::vector<storage::TileAddress> operands = std::move(call->pointers);
    // Inputs come first in the list, so output 0 sits at index inputs.size(). With two inputs and
    // two outputs, index 2 is removed and in0, in1, out1 remain. If the list holds nothing past
    // the inputs, there is nothing to remove.
    if (run.inputs.size() < operands.size()) {
      operands.erase(operands.begin() + static_cast<std::ptrdiff_t>(run.inputs.size()));
    }
    return TileStep{
        TileStep::Compute{std::move(call->symbol), std::move(operands), std::move(call->arguments), call->output}};
  }

  std::expected<TileStep, TileLoweringError> repeat_step(const low::RepeatRun& run, bool in_repeat) const {
    // The body is lowered with in_repeat set, so a repeat inside it arrives here again and is
    // refused.
    if (in_repeat) return std::unexpected(TileLoweringError::NestedRepeat{});
    TileStep::Repeat step;
    step.count = run.iterations;
    low::storage::AddressOverrides pointers;
    for (const low::RepeatIterated& iterated : run.binding.iterated) {
      const auto address = lowering.placement_->addresses.find(iterated.argument);
      const auto stride = lowering.placement_->strides.find(iterated.argument);
      if (address == lowering.placement_->addresses.end() || stride == lowering.placement_->strides.end())
        return std::unexpected(TileLoweringError::InvalidRepeat{});
      // The index given to the argument is also its position in step.pointers, and the two must
      // stay in step: the emitter stores entry k in slot k + 1 and reads that slot for relative
      // base k.
      const std::size_t k = step.pointers.size();
      // Must come before the cast below, which would turn index 0x10000 into 0 and alias the first
      // pointer.
      if (k > 0xFFFF) return std::unexpected(TileLoweringError::Overflow{});
      pointers.insert_or_assign(iterated.argument, storage::TileAddress::relative(static_cast<std::uint16_t>(k), 0));
      step.pointers.emplace_back(address->second, stride->second);
    }
    std::vector<low::TileWorkRef> body;
    body.reserve(run.body.work.size());
    for (const low::TileWork& item : run.body.work) body.push_back(program().resolve(item));
    auto steps = lower(body, pointers, true);
    if (!steps) return std::unexpected(std::move(steps.error()));
    // Every iteration must find its words where the runtime looks for them.
    for (const TileStep& s : *steps) {
      const auto* exchange = s.get_if<TileStep::Exchange>();
      if (exchange == nullptr) continue;
      for (const ExchangePatch& patch : exchange->patches) {
        // A table carries one word for each iteration, so 8 iterations need exactly 8 words. An
        // arithmetic patch computes its values and only needs a nonzero count.
        const bool fits = std::visit(support::Overloaded{
                                         [&](const ExchangePatch::Table& t) {
                                           return t.words.size() == run.iterations && t.address % 4 == 0;
                                         },
                                         [&](const ExchangePatch::Arithmetic&) { return run.iterations != 0; },
                                     },
                                     patch.values);
        if (!fits) return std::unexpected(TileLoweringError::InvalidRepeat{});
      }
    }
    step.body = std::move(*steps);
    return TileStep{std::move(step)};
  }

  Steps lower(std::span<const low::TileWorkRef> work, const low::storage::AddressOverrides& pointers,
              bool in_repeat) const {
    // Gives one step for each work item, in the same order. The first error ends the walk and the
    // steps built so far are dropped.
    std::vector<TileStep> steps;
    steps.reserve(work.size());
    for (const low::TileWorkRef& ref : work) {
      std::expected<TileStep, TileLoweringError> step = std::visit(
          support::Overloaded{
              [&](const low::TileWork::Exchange& e) { return exchange_step(e.phase, pointers, in_repeat); },
              [&](const low::TileWork::LocalCopy&) { return copy_step(*ref.copy, pointers); },
              [&](const low::TileWork::Kernel&) { return kernel_step(*ref.kernel, pointers); },
              [&](const low::TileWork::Repeat&) { return repeat_step(*ref.repeat, in_repeat); },
              [&](const low::TileWork::Checkpoint& c) -> std::expected<TileStep, TileLoweringError> {
                return TileStep{TileStep::Checkpoint{c.operation.value, c.breakpoint}};
              },
          },
          ref.work.kind);
      if (!step) return std::unexpected(std::move(step.error()));
      steps.push_back(std::move(*step));
    }
    return steps;
  }

  // Tile 0's exchanges, repeats and checkpoints on the inactive row.
  std::vector<TileStep> lower_inactive(std::span<const low::TileWork> work) const {
    // Local copies and kernels match no branch below and vanish, while a repeat keeps its count
    // even if its body ends up empty. An exchange, a kernel and a repeat of 4 around a copy and an
    // exchange become an exchange and a repeat of 4 around one exchange: five exchanges run.
    std::vector<TileStep> steps;
    for (const low::TileWork& item : work) {
      if (const auto* e = item.get_if<low::TileWork::Exchange>()) {
        const auto placed = layout.exchanges.find(e->phase);
        KORVEL_INVARIANT(placed != layout.exchanges.end(), "exchange phase {} has no placed row on tile {}",
                         e->phase.value, tile);
        // The row comes from this tile's own layout, not from tile 0's. Patches and an outgoing
        // base are not carried over, so a repeat here needs no pointers and its row is the same in
        // every iteration.
        TileStep::Exchange step;
        step.words = placed->second.words;
        step.address = placed->second.address;
        step.setup = placed->second.setup;
        step.receive_address = placed->second.receive_address;
        step.active = placed->second.active;
        steps.push_back(TileStep{std::move(step)});
      } else if (item.get_if<low::TileWork::Repeat>() != nullptr) {
        const low::RepeatRun& run = *program().resolve(item).repeat;
        steps.push_back(TileStep{TileStep::Repeat{{}, lower_inactive(run.body.work), run.iterations}});
      } else if (const auto* c = item.get_if<low::TileWork::Checkpoint>()) {
        steps.push_back(TileStep{TileStep::Checkpoint{c->operation.value, c->breakpoint}});
      }
    }
    return steps;
  }
};

std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::make(
    Lent<low::LowProgram> program, Lent<place::Placement> placement, Lent<kernel::build::KernelBuildPlan> plan,
    Lent<std::vector<exchange::PhysicalExchangePhase>> phases, std::uint32_t base, std::uint16_t execution_tiles,
    bool diagnose) {
  // More tiles may execute than are scheduled, and the surplus gets inactive steps; fewer would
  // leave scheduled work without a tile.
  const std::uint16_t scheduled = program->graph->tile_count;
  if (execution_tiles < scheduled)
    return std::unexpected(TileLoweringError::MissingExecutionTiles{scheduled, execution_tiles});

  const std::span<const exchange::PhysicalExchangePhase> list(*phases);
  // A dry run at base 0 with diagnosis off, of which only the end is used. As 0 is itself a
  // multiple of 8, that end equals the size of the tile's rows.
  const auto sizes = support::parallel::map(execution_tiles, [&](std::size_t tile) {
    return layout_exchange_rows(list, static_cast<std::uint16_t>(tile), scheduled, 0, false);
  });
  std::uint32_t largest = 0;
  for (const auto& size : sizes) {
    if (!size) return std::unexpected(size.error());
    largest = std::max(largest, size->end);
  }
  // Every layout starts on the next multiple of 8 at or above the base.
  const std::uint64_t start = (std::uint64_t{base} + 7) & ~std::uint64_t{7};
  // One end serves all tiles, set by the largest layout. A base of 0x4C004 starts at 0x4C008, and
  // with a largest size of 0x120 the end is 0x4C128. The 64-bit sum lets the next check see an
  // overflow.
  const std::uint64_t end = start + largest;
  if (end > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::Overflow{});
  // `end` is the first address past the rows, so it may equal the limit.
  if (end > kExecutableLimit)
    return std::unexpected(
        TileLoweringError::ExchangeCodeMemory{base, static_cast<std::uint32_t>(end), kExecutableLimit});

  TileProgramLowering lowering(program, placement, plan, phases);
  // The map points into the lent list, which therefore has to stay alive and in place as long as
  // the lowering is used. If an id occurs twice, the later phase wins.
  for (const exchange::PhysicalExchangePhase& phase : *phases) lowering.phases_.insert_or_assign(phase.id, &phase);
  lowering.base_ = base;
  lowering.end_ = static_cast<std::uint32_t>(end);
  lowering.execution_tiles_ = execution_tiles;
  lowering.diagnose_ = diagnose;
  return lowering;
}

std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tiles_) {
    // Reports the smallest tile count that would include this tile. The sum is made in 32 bits and
    // capped, as tile 0xFFFF plus one would otherwise become 0.
    const auto scheduled = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{tile} + 1, 0xFFFF));
    return std::unexpected(TileLoweringError::MissingExecutionTiles{scheduled, execution_tiles_});
  }
  const std::uint16_t scheduled = program_->graph->tile_count;
  // Laid out anew for each call, now at the real base and with the caller's diagnosis setting;
  // make() kept only the common end of its dry run.
  auto layout = layout_exchange_rows(*phase_list_, tile, scheduled, base_, diagnose_);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const WorkLowering work{*this, *layout, tile};
  TileProgram out;
  out.tile = tile;
  if (tile < scheduled) {
    KORVEL_INVARIANT(tile < program_->tiles.size(), "scheduled tile {} has no work list", tile);
    auto steps = work.lower(program_->work(tile), {}, false);
    if (!steps) return std::unexpected(std::move(steps.error()));
    out.steps = std::move(*steps);
  } else {
    // A program without tiles gives an empty span here, and the result is a tile program with no
    // steps.
    const std::span<const low::TileWork> first =
        program_->tiles.empty() ? std::span<const low::TileWork>() : std::span(program_->tiles[0].work);
    out.steps = work.lower_inactive(first);
  }
  return out;
}

}  // namespace zaz_ozazoda::tile
