/*
 * Puts cycle sample addresses on the steps of a lowered tile program and, alongside, builds the
 * plan that says what the time between two neighbouring samples was spent on. The plan's length is
 * the shared counter: entry n starts at sample n, samples lie four bytes apart, and one closing
 * sample ends the last entry. Work references and lowered steps are walked side by side and must
 * agree in number and kind. Step counts and the host binding are derived from the low program
 * alone, so they must follow the same merging and repeat rules as the instrumentation itself.
 */
#include "zaz-ozazoda/package/profile_instrumentation.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "zaz-ozazoda/package/profile_work.h"

namespace zaz_ozazoda::package::profile {
namespace {

using ipu_package::profile::ProfileExchangeActivity;
using ipu_package::profile::ProfileMetadata;
using ipu_package::profile::ProfileStep;
using ipu_package::profile::ProfileStepKind;
using low::TileWork;
using low::TileWorkRef;
using tile::TileStep;

// Samples go at most this many steps into a buffer: 4 bytes each within 32 bits.
constexpr std::uint64_t kMaxProfileSteps = 0x3FFFFFFF;

std::unexpected<PackageBuildError> invalid(std::string detail) {
  return std::unexpected(PackageBuildError::invalid(std::move(detail)));
}

std::unexpected<PackageBuildError> integer_failure() {
  return std::unexpected(PackageBuildError::integer_conversion());
}

// Narrows a 64-bit count or index and reports a value that does not fit as an integer conversion
// error, so that callers never go on with a truncated number.
std::expected<std::uint32_t, PackageBuildError> to_u32(std::uint64_t value) {
  const auto narrowed = support::checked_cast<std::uint32_t>(value);
  if (!narrowed) return integer_failure();
  return *narrowed;
}

// Resolves a work list in its own order, so that reference i and lowered step i of the same list
// stand for the same work. The walk over repeat bodies depends on this pairing.
std::vector<TileWorkRef> references(const low::LowProgram& program, const low::TileWorkList& list) {
  std::vector<TileWorkRef> refs;
  refs.reserve(list.work.size());
  for (const auto& item : list.work) refs.push_back(program.resolve(item));
  return refs;
}

bool is_repeat(const TileWorkRef& ref) { return ref.work.get_if<TileWork::Repeat>() != nullptr; }
bool is_checkpoint(const TileWorkRef& ref) { return ref.work.get_if<TileWork::Checkpoint>() != nullptr; }

// Work without an operation gives an empty string.
std::string operation_text(const std::optional<graph::OperationId>& operation) {
  return operation ? fmt::format("operation.{}", operation->value) : std::string();
}

void add(ProfileStep& step, std::string key, std::string value) {
  step.metadata.push_back(ProfileMetadata{std::move(key), std::move(value)});
}

// The fields every description shares: where the work comes from and why.
std::expected<ProfileStep, PackageBuildError> profile_description(std::uint64_t index, std::uint32_t work,
                                                                  const low::WorkProvenance& provenance,
                                                                  ProfileStepKind kind, std::string label) {
  auto narrowed = to_u32(index);
  if (!narrowed) return std::unexpected(narrowed.error());
  ProfileStep step;
  step.operation = operation_text(provenance.operation);
  step.label = std::move(label);
  // The reason has to stay the first metadata entry: the descriptions of barriers, local copies
  // and inactive tiles overwrite `metadata.front()` with a reason of their own.
  add(step, "reason", support::debug(provenance.reason));
  if (provenance.value) add(step, "value", fmt::format("{}", provenance.value->value));
  step.index = *narrowed;
  step.work = work;
  step.kind = kind;
  return step;
}

// Fills the step from the checkpoint's operation and leaves its metadata empty, so code that
// rewrites `metadata.front()` must leave checkpoints out. The list position serves as both index
// and work number; on active tiles the index is replaced later by the position in the plan.
ProfileStep checkpoint_step(const TileWork::Checkpoint& checkpoint, std::uint32_t position, ProfileStepKind kind) {
  ProfileStep step;
  step.operation = fmt::format("operation.{}", checkpoint.operation.value);
  step.label = "diagnostic-checkpoint";
  step.index = position;
  step.work = position;
  step.kind = kind;
  return step;
}

// Writes the words as a bracketed list: 3 and 7 become "[3, 7]", and no words become "[]".
std::string list_text(const std::vector<std::uint32_t>& words) {
  return fmt::format("[{}]", fmt::join(words, ", "));
}

// Maps the kinds one by one instead of casting the number, so the two enumerations need not use
// the same values. A new kind in the exchange code needs a case here.
ipu_package::profile::ExchangeActivityKind activity_kind(exchange::ExchangeActivityKind kind) {
  switch (kind) {
    case exchange::ExchangeActivityKind::Send:
      return ipu_package::profile::ExchangeActivityKind::Send;
    case exchange::ExchangeActivityKind::Receive:
      return ipu_package::profile::ExchangeActivityKind::Receive;
    case exchange::ExchangeActivityKind::PartnerBusy:
      return ipu_package::profile::ExchangeActivityKind::PartnerBusy;
  }
  KORVEL_INVARIANT(false, "unknown exchange activity kind {}", static_cast<int>(kind));
  return ipu_package::profile::ExchangeActivityKind::Send;
}

// The result points into `phases` and lives no longer than that storage; it is null when no phase
// has the number, which the caller turns into an error.
const exchange::PhysicalExchangePhase* find_phase(std::span<const exchange::PhysicalExchangePhase> phases,
                                                  std::uint32_t id) {
  // Phases are normally listed by number; fall back to a search otherwise.
  if (id < phases.size() && phases[id].id.value == id) return &phases[id];
  const auto found = std::ranges::find_if(phases, [id](const auto& p) { return p.id.value == id; });
  return found == phases.end() ? nullptr : &*found;
}

// The state of one tile's walk. `plan` refers to the step list of the result being built, and its
// size doubles as the number of the next free sample, so an entry must be appended for each new
// sample interval and in the order of the samples. `tile` is the logical tile, which picks the
// exchange activities; `base` is the address of sample 0.
struct Instrumenter {
  const low::LowProgram& program;
  std::span<const exchange::PhysicalExchangePhase> phases;
  std::uint16_t tile = 0;
  std::uint32_t base = 0;
  std::vector<ProfileStep>& plan;
  bool exchange_activities = true;

  std::expected<std::uint32_t, PackageBuildError> address(std::uint64_t steps) const {
    return profile_address(base, steps);
  }

  static std::unexpected<PackageBuildError> kind_mismatch() {
    return invalid("tile profile work kind does not match finalized step");
  }

  // Describes the work of reference `ref` at position `position` of its list.
  std::expected<ProfileStep, PackageBuildError> profile_step(const std::optional<low::WorkProvenance>& next_work,
                                                             const TileWorkRef& ref, std::uint64_t position,
                                                             const TileStep& step) const {
    auto position32 = to_u32(position);
    if (!position32) return std::unexpected(position32.error());
    const std::uint32_t i = *position32;
    const auto& graph = *program.graph;

    if (const auto* exchange = ref.work.get_if<TileWork::Exchange>()) {
      const auto* lowered = step.get_if<TileStep::Exchange>();
      if (lowered == nullptr) return kind_mismatch();
      const std::uint32_t phase_id = exchange->phase.value;
      const auto& phase = low::element_at(graph.exchange_phases, phase_id, "exchange phase");
      // Exchange work is named by its phase number combined with `kExchangePhaseWork`, whereas the
      // other kinds use their position in the work list.
      const std::uint32_t work = phase_id | ipu_package::profile::kExchangePhaseWork;
      // A tile with no active part in the phase gets a sync step: no activities and no exchange
      // cycles are recorded, and the reason of the phase gives way to the barrier's.
      if (!lowered->active) {
        auto described = profile_description(i, work, phase.provenance, ProfileStepKind::Sync, "sync");
        if (described) described->metadata.front().value = "ExchangeBarrier";
        return described;
      }
      auto described = profile_description(i, work, phase.provenance, ProfileStepKind::Exchange, "exchange");
      if (!described) return described;
      // The physical phase is needed even when activities are left out, because its horizon
      // supplies the exchange cycles.
      const auto* physical = find_phase(phases, phase_id);
      if (physical == nullptr) return invalid("profile exchange phase is missing");
      if (exchange_activities) {
        if (tile >= physical->activities.size()) return invalid("profile exchange tile is missing");
        // Made to size: grown one by one, the whole chip's plans held up to
        // twice their activities.
        described->exchange.reserve(physical->activities[tile].size());
        for (const auto& activity : physical->activities[tile]) {
          described->exchange.push_back(ProfileExchangeActivity{
              activity.start, activity.end, activity.fanout, activity_kind(activity.kind),
              activity.width == exchange::ExchangeItemWidth::Paired64});
        }
      }
      described->exchange_cycles = physical->horizon;
      return described;
    }
    if (ref.work.get_if<TileWork::LocalCopy>() != nullptr) {
      const auto* call = step.get_if<TileStep::Compute>();
      if (call == nullptr) return kind_mismatch();
      KORVEL_INVARIANT(ref.copy != nullptr, "a local-copy reference names its copy");
      ProfileStep described;
      // A copy takes operation, reason and value from the work it prepares, then has its reason
      // replaced, so that its time counts for that operation but can still be told apart from it.
      if (next_work) {
        auto made = profile_description(i, i, *next_work, ProfileStepKind::Compute, call->symbol);
        if (!made) return made;
        described = std::move(*made);
        described.metadata.front().value = "LocalCopy";
      } else {
        // With no later kernel or repeat run there is no operation to charge, so the step is
        // filled by hand. The reason still goes in first, as in the shared description.
        described.label = call->symbol;
        add(described, "reason", "LocalCopy");
        described.index = i;
        described.work = i;
        described.kind = ProfileStepKind::Compute;
      }
      add(described, "bytes", fmt::format("{}", ref.copy->operation.bytes));
      add(described, "pattern", support::debug(ref.copy->operation.pattern));
      return described;
    }
    if (ref.work.get_if<TileWork::Kernel>() != nullptr) {
      const auto* call = step.get_if<TileStep::Compute>();
      if (call == nullptr) return kind_mismatch();
      KORVEL_INVARIANT(ref.kernel != nullptr && ref.kernel->metadata, "a kernel reference names its run");
      const auto& run = *ref.kernel;
      auto described = profile_description(i, i, run.metadata->provenance, ProfileStepKind::Compute, call->symbol);
      if (!described) return described;
      add(*described, "kernelSpec", support::debug(run.spec()));
      KORVEL_INVARIANT(!run.outputs.empty(), "a kernel run has an output view");
      // Element counts use the logical extents, so padding that is stored but carries no data is
      // left out.
      add(*described, "outputElements", fmt::format("{}", extent_elements(run.outputs.front().extents, false)));
      for (std::size_t j = 0; j < run.inputs.size(); ++j) {
        add(*described, fmt::format("input{}Elements", j),
            fmt::format("{}", extent_elements(run.inputs[j].extents, false)));
      }
      return described;
    }
    // A repeat reaches this point when its body is empty or when its lowered step is not a repeat.
    // The first gets a single idle step with its iteration count, the second is a mismatch.
    if (ref.work.get_if<TileWork::Repeat>() != nullptr) {
      if (step.get_if<TileStep::Repeat>() == nullptr) return kind_mismatch();
      KORVEL_INVARIANT(ref.repeat != nullptr, "a repeat reference names its run");
      auto described = profile_description(i, i, ref.repeat->provenance, ProfileStepKind::Idle, "repeat");
      if (described) add(*described, "iterations", fmt::format("{}", ref.repeat->iterations));
      return described;
    }
    const auto* checkpoint = ref.work.get_if<TileWork::Checkpoint>();
    KORVEL_INVARIANT(checkpoint != nullptr, "a work reference of an unknown kind");
    if (step.get_if<TileStep::Checkpoint>() == nullptr) return kind_mismatch();
    return checkpoint_step(*checkpoint, i, ProfileStepKind::Sync);
  }

  // The provenance of the first kernel or repeat run after position i: a
  // copy is charged to the work it prepares.
  static std::optional<low::WorkProvenance> next_work(std::span<const TileWorkRef> refs, std::size_t i) {
    // The search stays within the given list and passes over other copies, exchanges and
    // checkpoints. A copy at the end of a repeat body therefore finds nothing, even if a kernel
    // follows the repeat.
    for (std::size_t j = i + 1; j < refs.size(); ++j) {
      if (refs[j].kernel != nullptr && refs[j].kernel->metadata) return refs[j].kernel->metadata->provenance;
      if (refs[j].repeat != nullptr) return refs[j].repeat->provenance;
    }
    return std::nullopt;
  }

  // Walks one work list, and repeat bodies by recursion, setting sample addresses and appending
  // plan entries. Take two equal copies and then a kernel at base 0x1000: the copies merge into
  // entry 0 with its sample at 0x1000, the kernel becomes entry 1 at 0x1004, and the closing
  // sample goes to 0x1008. That makes two entries and three samples. An error part way leaves the
  // earlier addresses and entries in place.
  std::expected<void, PackageBuildError> active_steps(std::span<const TileWorkRef> refs,
                                                      std::span<TileStep> steps) {
    if (refs.size() != steps.size()) return invalid("repeat profile work does not match finalized steps");
    // A call that repeats its predecessor exactly: same routine, operands and
    // arguments.
    std::vector<bool> exact(steps.size(), false);
    // The first step has no predecessor and stays false. The flags are read later for the calls
    // merged behind the first one of a group.
    for (std::size_t j = 1; j < steps.size(); ++j) {
      const auto* before = steps[j - 1].get_if<TileStep::Compute>();
      const auto* here = steps[j].get_if<TileStep::Compute>();
      exact[j] = before != nullptr && here != nullptr && *before == *here;
    }

    for (std::size_t i = 0; i < refs.size(); ++i) {
      const auto& ref = refs[i];
      if (is_repeat(ref)) {
        auto* repeat_step = steps[i].get_if<TileStep::Repeat>();
        KORVEL_INVARIANT(ref.repeat != nullptr, "a repeat reference names its run");
        // A repeat with a body gets no entry of its own; its body's steps are described instead.
        // If the lowered step is not a repeat, control falls through to the description below,
        // which reports the mismatch.
        if (repeat_step != nullptr && !ref.repeat->body.work.empty()) {
          const std::size_t old = plan.size();
          const auto body = references(program, ref.repeat->body);
          if (auto r = active_steps(body, repeat_step->body); !r) return r;
          // The number is one above the highest among the entries before this body, so
          // neighbouring repeats get different numbers. Entries the body just added are not looked
          // at, and all of them are overwritten: an inner repeat's numbers give way to the outer
          // one's.
          std::uint32_t number = 1;
          if (old > 0) {
            const auto before = std::span(plan).first(old);
            number = std::ranges::max(before, {}, &ProfileStep::repeat).repeat + 1;
          }
          for (std::size_t k = old; k < plan.size(); ++k) plan[k].repeat = number;
          // The body's closing sample and the next sample enclose an interval of their own, which
          // this entry describes. With a two-step body at the start of the plan and 10 iterations,
          // entries 0 and 1 are the body, its closing sample is number 2, and entry 2 is the
          // remainder with 9 iterations. A single iteration leaves no such interval, so the
          // following step starts at the body's closing sample.
          if (ref.repeat->iterations > 1) {
            auto work = to_u32(i);
            if (!work) return std::unexpected(work.error());
            auto remainder = profile_description(plan.size(), *work, ref.repeat->provenance,
                                                 ProfileStepKind::Compute, "repeat-remainder");
            if (!remainder) return std::unexpected(remainder.error());
            add(*remainder, "iterations", fmt::format("{}", ref.repeat->iterations - 1));
            plan.push_back(std::move(*remainder));
          }
          continue;
        }
      }
      // This item was already counted into its predecessor's entry. Its step gets no sample, so
      // the group is timed as a whole.
      if (i > 0 && profile_work_can_merge(refs[i - 1], ref)) continue;

      // The sample number is the plan size before this entry is appended; appending first would
      // shift each address by one sample.
      const auto before = address(plan.size());
      if (!before) return std::unexpected(before.error());
      steps[i].sample_before = *before;
      auto described = profile_step(next_work(refs, i), ref, i, steps[i]);
      if (!described) return std::unexpected(described.error());

      // Counts the followers that belong to this entry. Merging tests for equal properties, so
      // comparing with the first item here and with the direct predecessor above yields the same
      // groups.
      std::size_t merged = 0;
      while (i + merged + 1 < refs.size() && profile_work_can_merge(ref, refs[i + merged + 1])) ++merged;

      // Estimates are added over the whole group. A single item without one, such as a copy, drops
      // the total, since a partial sum would pass for the cost of all invocations.
      std::optional<WorkEstimate> total;
      for (std::size_t k = i; k <= i + merged; ++k) {
        const auto estimate = refs[k].kernel != nullptr ? kernel_work_estimate(*refs[k].kernel) : std::nullopt;
        if (!estimate) {
          total.reset();
          break;
        }
        if (!total) total = WorkEstimate{0, 0, {}};
        total->useful += estimate->useful;
        total->physical += estimate->physical;
        total->basis = estimate->basis;
      }
      if (total) {
        add(*described, "usefulCycles", format_cycles(total->useful));
        add(*described, "physicalWorkCycles", format_cycles(total->physical));
        add(*described, "workEstimateBasis", std::string(total->basis));
      }
      add(*described, "invocations", fmt::format("{}", merged + 1));
      // The listed arguments are those of the first call. `uniformInvocations` says whether each
      // merged call repeats them exactly, and is true for a call that stands alone.
      if (const auto* call = steps[i].get_if<TileStep::Compute>()) {
        const bool uniform = std::all_of(exact.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                         exact.begin() + static_cast<std::ptrdiff_t>(i + merged + 1),
                                         [](bool b) { return b; });
        add(*described, "uniformInvocations", uniform ? "true" : "false");
        add(*described, "arguments", list_text(call->immediates));
      }
      // Replaces the list position by the position in the plan. The two drift apart after merged
      // items and repeat bodies; `work` keeps the list position.
      auto index = to_u32(plan.size());
      if (!index) return std::unexpected(index.error());
      described->index = *index;
      plan.push_back(std::move(*described));
    }
    // The closing sample ends the last entry. In a repeat body it shares its number with the first
    // sample taken after the body, either the remainder's start or the next step's. An empty list
    // takes no sample at all.
    if (!steps.empty()) {
      const auto after = address(plan.size());
      if (!after) return std::unexpected(after.error());
      steps.back().sample_after = *after;
    }
    return {};
  }

  // Describes each item as idle time, one entry and one sample per step, without merging and
  // without entering repeat bodies. That keeps item number, plan position and sample number equal,
  // so `c` can serve as all three. The caller adds the closing sample.
  std::expected<void, PackageBuildError> inactive_steps(std::span<TileStep> steps) {
    const auto work = inactive_profile_work(program);
    if (work.size() != steps.size()) return invalid("inactive tile profile does not match finalized steps");
    for (std::size_t c = 0; c < work.size(); ++c) {
      const auto& ref = work[c];
      auto position = to_u32(c);
      if (!position) return std::unexpected(position.error());
      // Starts out as the error, which stands unless one of the branches finds a work item and a
      // lowered step of the same kind.
      std::expected<ProfileStep, PackageBuildError> described = invalid("inactive tile contains executable work");
      if (const auto* exchange = ref.work.get_if<TileWork::Exchange>();
          exchange != nullptr && steps[c].get_if<TileStep::Exchange>() != nullptr) {
        const auto& phase = low::element_at(program.graph->exchange_phases, exchange->phase.value, "exchange phase");
        described = profile_description(c, exchange->phase.value | ipu_package::profile::kExchangePhaseWork,
                                        phase.provenance, ProfileStepKind::Idle, "idle");
      } else if (is_repeat(ref) && steps[c].get_if<TileStep::Repeat>() != nullptr) {
        described = profile_description(c, *position, ref.repeat->provenance, ProfileStepKind::Idle, "idle");
      } else if (const auto* checkpoint = ref.work.get_if<TileWork::Checkpoint>();
                 checkpoint != nullptr && steps[c].get_if<TileStep::Checkpoint>() != nullptr) {
        described = checkpoint_step(*checkpoint, *position, ProfileStepKind::Idle);
      }
      if (!described) return std::unexpected(described.error());
      // Checkpoint steps have no metadata, so there is no first entry to overwrite.
      if (!is_checkpoint(ref)) described->metadata.front().value = "InactiveTile";
      const auto before = address(c);
      if (!before) return std::unexpected(before.error());
      steps[c].sample_before = *before;
      plan.push_back(std::move(*described));
    }
    return {};
  }
};

}  // namespace

// Other work kinds are left out, which is why positions in this list can differ from those in tile
// 0's own work list.
std::vector<TileWorkRef> inactive_profile_work(const low::LowProgram& program) {
  if (program.tiles.empty()) return {};
  std::vector<TileWorkRef> work;
  for (const auto& item : program.tiles.front().work) {
    if (item.get_if<TileWork::Exchange>() || item.get_if<TileWork::Repeat>() || item.get_if<TileWork::Checkpoint>()) {
      work.push_back(program.resolve(item));
    }
  }
  return work;
}

// Both the instrumentation and the step count decide by this test, so a change here moves both
// together. Repeats, exchanges and checkpoints do not merge, nor does a copy with a kernel run.
bool profile_work_can_merge(const TileWorkRef& previous, const TileWorkRef& next) {
  if (previous.copy != nullptr && next.copy != nullptr) {
    return previous.copy->routine == next.copy->routine &&
           previous.copy->operation.bytes == next.copy->operation.bytes &&
           previous.copy->operation.pattern == next.copy->operation.pattern;
  }
  if (previous.kernel != nullptr && next.kernel != nullptr && previous.kernel->metadata && next.kernel->metadata) {
    return previous.kernel->spec() == next.kernel->spec() &&
           previous.kernel->metadata->provenance == next.kernel->metadata->provenance;
  }
  return false;
}

// Mirrors the walk of the instrumentation without needing lowered steps; the two must be changed
// together, or buffers sized from this count no longer fit the samples. Sums saturate instead of
// wrapping, so a huge count stays huge and fails when it is narrowed later.
std::uint64_t profile_step_count(const low::LowProgram& program, const low::TileWorkList& list) {
  std::uint64_t count = 0;
  std::optional<TileWorkRef> previous;
  for (const auto& item : list.work) {
    const auto ref = program.resolve(item);
    if (previous && profile_work_can_merge(*previous, ref)) {
      previous = ref;
      continue;
    }
    // A body counts once, whatever the number of iterations, plus one for the remainder. A body of
    // two steps run 10 times counts 3, run once it counts 2; a repeat with an empty body counts 1.
    if (ref.repeat != nullptr && !ref.repeat->body.work.empty()) {
      count = support::sat_add(count, profile_step_count(program, ref.repeat->body));
      if (ref.repeat->iterations > 1) count = support::sat_add(count, 1);
    } else {
      count = support::sat_add(count, 1);
    }
    previous = ref;
  }
  return count;
}

// A base of 0x50000 and 3 steps give 0x5000C. Counts beyond 32 bits are a conversion error, while
// counts above the step limit or addresses past 32 bits are reported as overflow. The sum is
// formed in 64 bits, so it cannot wrap before the test.
std::expected<std::uint32_t, PackageBuildError> profile_address(std::uint32_t base, std::uint64_t steps) {
  if (!support::checked_cast<std::uint32_t>(steps)) return integer_failure();
  const std::uint64_t address = std::uint64_t{base} + 4 * steps;
  if (steps > kMaxProfileSteps || address > std::numeric_limits<std::uint32_t>::max()) {
    return invalid("profile address overflow");
  }
  return static_cast<std::uint32_t>(address);
}

std::expected<ipu_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t logical_tile, std::uint32_t physical_tile, tile::TileProgram& tile_program,
    std::uint32_t sample_base, bool exchange_activities) {
  KORVEL_INVARIANT(program.graph != nullptr, "a low program shares its tile graph");
  ipu_package::TileProfilePlan result{physical_tile, {}};
  result.steps.reserve(tile_program.steps.size());
  // The instrumenter appends straight into `result.steps`, so `result` has to outlive it and must
  // not be moved while it is in use.
  Instrumenter instrumenter{program, phases, logical_tile, sample_base, result.steps, exchange_activities};
  std::span<TileStep> steps(tile_program.steps);
  if (logical_tile < program.graph->tile_count) {
    const auto refs = program.work(logical_tile);
    if (refs.size() != steps.size()) return invalid("tile profile work does not match finalized steps");
    if (auto r = instrumenter.active_steps(refs, steps); !r) return std::unexpected(r.error());
    return result;
  }
  if (auto r = instrumenter.inactive_steps(steps); !r) return std::unexpected(r.error());
  // The active walk sets its own closing sample; for an inactive tile it is set here, one sample
  // past the last entry.
  if (!steps.empty()) {
    const auto after = profile_address(sample_base, result.steps.size());
    if (!after) return std::unexpected(after.error());
    steps.back().sample_after = *after;
  }
  return result;
}

// Lays the tiles' samples end to end. If the first tile has 2 steps and the second 4, their slices
// are 12 bytes at offset 0 and 20 bytes at offset 12, and the shape is 8 samples.
std::expected<ipu_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& program,
                                                                       std::span<const std::uint16_t> logical_tiles,
                                                                       std::span<const std::uint32_t> addresses) {
  KORVEL_INVARIANT(program.graph != nullptr, "a low program shares its tile graph");
  const std::uint16_t active = program.graph->tile_count;
  const std::uint64_t inactive = inactive_profile_work(program).size();
  ipu_package::Binding binding{"profile.cycles", "u32", {}, {}};
  std::uint64_t offset = 0;
  std::uint32_t total = 0;
  for (std::size_t p = 0; p < logical_tiles.size(); ++p) {
    const std::uint16_t l = logical_tiles[p];
    const std::uint64_t steps = l < active ? profile_step_count(program, low::element_at(program.tiles, l, "tile"))
                                           : inactive;
    // A tile without steps takes no samples, not even a closing one, so it gets no slice and its
    // address is not looked up.
    if (steps == 0) continue;
    // The step count saturates, so one more sample never wraps silently.
    auto samples = to_u32(support::sat_add(steps, 1));
    if (!samples) return std::unexpected(samples.error());
    auto physical = to_u32(p);
    if (!physical) return std::unexpected(physical.error());
    const std::uint64_t size = 4 * std::uint64_t{*samples};
    // The slice names the physical tile, but its address is looked up by logical tile. Its offset
    // is the end of the previous slice, so it must be stored before `offset` moves on.
    binding.slices.push_back(
        ipu_package::RegionSlice{*physical, low::element_at(addresses, l, "profile address"), offset, size});
    if (support::add_overflows(offset, size, offset)) return invalid("profile binding offset overflow");
    if (support::add_overflows(total, *samples, total)) return invalid("profile binding sample count overflow");
  }
  binding.shape = {total};
  return binding;
}

}  // namespace zaz_ozazoda::package::profile
