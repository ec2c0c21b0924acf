/*
 * Turns a mid-level program into tile work. Expansion begins in `make`, which sizes the per-value
 * tables and gives each mentioned value its shards and views; region lowering then reads those
 * views through the value ids. `build_region` drives `lower_steps`, which measures how many
 * neighbouring operations can go together and hands them to `lower_step`, and that picks the copy,
 * sum, kernel, product or repeat path. The paths share the builder's append-only vectors, and the
 * region receives only steps that refer to those entries by index or id. Failures travel back as
 * `Expanded` errors, and entries appended before a failure stay in the builder.
 */
#include "zaz-ozazoda/low/expand/builder.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "support/debug.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/mid/copy.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::low::expand {

namespace {

constexpr const char* kTarget = "zaz_ozazoda::low::expand";
constexpr const char* kEmitTarget = "zaz_ozazoda::low::expand::emit";
// Ids are 32-bit, so a vector may hold at most 2^32 entries. The append methods compare the size
// with this before they push, which keeps the casts of an index to 32 bits lossless.
// `shard_storage_bytes` uses the same bound for byte counts.
constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 32;

ExpansionError layout_error(tensor::LayoutError e) { return ExpansionError::layout(std::move(e)); }

// Strips the id wrapper for the log fields and keeps an absent id absent.
std::optional<std::uint32_t> plain(const std::optional<graph::OperationId>& id) {
  return id ? std::optional<std::uint32_t>(id->value) : std::nullopt;
}
std::optional<std::uint32_t> plain(const std::optional<mid::MidValueId>& id) {
  return id ? std::optional<std::uint32_t>(id->value) : std::nullopt;
}

}  // namespace

WorkProvenance operation_provenance(const mid::MidOperation& operation) {
  WorkProvenance provenance;
  provenance.operation = operation.source;
  // The first result stands for the whole operation; with no results the value stays unset.
  if (!operation.results.empty()) provenance.value = operation.results.front();
  if (const auto* copy = operation.kind.get_if<mid::MidOperationKind::Copy>()) {
    provenance.reason =
        copy->policy == mid::CopyPolicy::Automatic ? WorkReason::OperatorInputs : WorkReason::LayoutRearrangement;
  } else if (const auto* compute = operation.kind.get_if<mid::Compute>()) {
    const auto* kernel = std::get_if<mid::Compute::Kernel>(&compute->value);
    // `kernel` is null when the compute holds a sum or a product, so those fall to
    // `OperatorKernel` together with every kernel other than a cast.
    provenance.reason = kernel != nullptr && kernel->kernel.is<kernel::TileKernelSpec::Cast>()
                            ? WorkReason::PrecisionCast
                            : WorkReason::OperatorKernel;
  } else {
    provenance.reason = WorkReason::Repeat;
  }
  return provenance;
}

Expanded<std::uint32_t> shard_storage_bytes(const BlockValue& shard) {
  // With no extents the loop below would return the bare element size, so scalars ask the storage
  // rules for their size instead.
  if (shard.extents.empty()) return zaz_ozazoda::storage::scalar_storage_bytes(shard.tensor_type.format.precision);
  std::uint64_t bytes = shard.tensor_type.format.precision.element_bytes();
  for (const tensor::ShardExtent& extent : shard.extents) {
    // An extent whose end lies before its start counts as width 0 rather than wrapping to a huge
    // unsigned number, and the product is 0 from then on.
    const std::uint64_t width = extent.physical_end >= extent.start ? extent.physical_end - extent.start : 0;
    // Both factors stay below 2^32 while the product does, so one check per
    // step catches every overflow.
    bytes *= width;
    // With 4-byte elements, extents 65536 and 16383 give 4294705152 bytes and pass, while 65536
    // and 16384 give exactly 2^32 and fail. The test runs after each axis, so a zero width on a
    // later axis does not undo an overflow already reached.
    if (bytes >= kIdLimit) return std::unexpected(ExpansionError::storage(zaz_ozazoda::storage::StorageError::overflow()));
  }
  return static_cast<std::uint32_t>(bytes);
}

// ---- set-up ----------------------------------------------------------------

void TileGraphBuilder::uses(std::span<const mid::MidOperation> operations, std::set<mid::MidValueId>& referenced,
                            std::set<mid::MidValueId>& aliased) {
  for (const mid::MidOperation& operation : operations) {
    referenced.insert(operation.inputs.begin(), operation.inputs.end());
    referenced.insert(operation.results.begin(), operation.results.end());
    if (const mid::MidRepeat* repeat = operation.repeat()) {
      // Iterated inputs are held apart from `inputs`, so without this their values would count as
      // unmentioned and get no shards.
      for (const auto& sequence : repeat->iterated_inputs) referenced.insert(sequence.begin(), sequence.end());
    }
    if (const auto* compute = operation.kind.get_if<mid::Compute>()) {
      const std::vector<mid::OutputAlias>* output_aliases = nullptr;
      if (const auto* kernel = std::get_if<mid::Compute::Kernel>(&compute->value)) {
        output_aliases = &kernel->output_aliases;
      } else if (const auto* product = std::get_if<mid::Product>(&compute->value)) {
        output_aliases = &product->output_aliases;
      } else if (!operation.inputs.empty()) {
        // A partial sum accumulates into its first input.
        aliased.insert(operation.inputs.front());
      }
      if (output_aliases != nullptr) {
        for (const mid::OutputAlias& alias : *output_aliases) {
          // An alias that names an input position the operation does not have is skipped here, not
          // reported.
          if (alias.input < operation.inputs.size()) aliased.insert(operation.inputs[alias.input]);
        }
      }
    } else if (const mid::MidRepeat* repeat = operation.repeat()) {
      const mid::MidRegion& body = repeat->body;
      referenced.insert(body.arguments.begin(), body.arguments.end());
      referenced.insert(body.yields.begin(), body.yields.end());
      // Everything that crosses the boundary of a repeat counts as aliased, on the outside
      // (inputs, iterated inputs, results) and on the inside (arguments, yields).
      aliased.insert(operation.inputs.begin(), operation.inputs.end());
      for (const auto& sequence : repeat->iterated_inputs) aliased.insert(sequence.begin(), sequence.end());
      aliased.insert(operation.results.begin(), operation.results.end());
      aliased.insert(body.arguments.begin(), body.arguments.end());
      aliased.insert(body.yields.begin(), body.yields.end());
      // Recursion reaches repeats nested at any depth. Both sets are shared across the levels, so
      // a value used inside a body and outside it is recorded once.
      uses(body.operations, referenced, aliased);
    }
  }
}

Expanded<void> TileGraphBuilder::push_value_shards(const mid::MidValue& value) {
  const tensor::Layout& layout = value.tensor_type.format.layout;
  const std::uint16_t n = layout.tiling.tile_count;
  if (n == 0) return std::unexpected(layout_error(tensor::LayoutError::EmptyTileGroup{}));
  // The layout may use fewer tiles than the program has, but not more. Both count checks come
  // before the owner map is validated against the same two numbers.
  if (n > tile_count) return std::unexpected(layout_error(tensor::LayoutError::TileCapacity{n, tile_count}));
  if (auto valid = value.owners.validate(n, tile_count); !valid) return std::unexpected(layout_error(valid.error()));
  auto resolved = layout.shard_extents(value.tensor_type.shape);
  if (!resolved) return std::unexpected(layout_error(resolved.error()));

  std::vector<ShardView> value_views;
  value_views.reserve(resolved->size());
  for (tensor::TileShard& owned : *resolved) {
    // The layout numbers its shards by its own tiles; the owner map turns that number into the
    // tile of the program that holds the shard.
    const std::optional<std::uint16_t> tile = value.owners.tile(owned.tile, tile_count);
    if (!tile) return std::unexpected(layout_error(tensor::LayoutError::InvalidOwnerMap{n, tile_count}));
    BlockValue shard_value;
    shard_value.tile = *tile;
    shard_value.tensor_type = value.tensor_type;
    shard_value.extents = std::move(owned.extents);
    shard_value.definition = ShardDefinition::value(value.id);
    auto id = push_shard(std::move(shard_value));
    if (!id) return std::unexpected(id.error());
    value_views.push_back(full_view(*id));
  }
  // The views are stored only once every shard has been pushed, so a failure above leaves this
  // value's entry as it was. The table must already have its full size, because `at` throws on an
  // id beyond it.
  views.at(value.id.value) = std::move(value_views);
  return {};
}

Expanded<TileGraphBuilder> TileGraphBuilder::make(const mid::MidProgram& program) {
  TileGraphBuilder builder;
  builder.storage_groups.reserve(program.values.size());
  // Groups are stored by position but looked up by value id in `sum_run`, so the program's values
  // must be listed in id order.
  for (const mid::MidValue& value : program.values) builder.storage_groups.push_back(value.storage_group);
  builder.views.resize(program.values.size());
  builder.values = program.values;
  builder.yielded.insert(program.yields.begin(), program.yields.end());
  // `push_value_shards` reads the tile count and writes into `views`, so both must be set before
  // the loop at the end.
  builder.tile_count = program.tile_count;
  builder.cache = ExpansionCache::make(true);

  std::set<mid::MidValueId> referenced;
  // Program inputs and yields may appear in no operation at all, yet they still need shards, so
  // they are added next to what the use walk finds.
  for (const mid::MidInput& input : program.inputs) referenced.insert(input.value);
  referenced.insert(program.yields.begin(), program.yields.end());
  uses(program.operations, referenced, builder.aliased);

  for (const mid::MidValue& value : program.values) {
    // A value nobody mentions gets no shards and keeps an empty list of views.
    if (!referenced.contains(value.id)) continue;
    KORVEL_INVARIANT(value.id.value < builder.views.size(), "value {} is not at its own position",
                     support::debug(value.id));
    if (auto pushed = builder.push_value_shards(value); !pushed) return std::unexpected(pushed.error());
  }
  return builder;
}

// ---- primitives ------------------------------------------------------------

const BlockValue& TileGraphBuilder::shard(BlockValueId id) const { return element_at(shards, id.value, "shard"); }

Expanded<BlockValueId> TileGraphBuilder::push_shard(BlockValue value) {
  if (shards.size() >= kIdLimit) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  // The id is taken from the size before the push, which makes it the index of the new shard. The
  // push may reallocate the vector, so a reference obtained from `shard` must not be held across
  // this call; keep the id instead.
  value.id = BlockValueId(static_cast<std::uint32_t>(shards.size()));
  shards.push_back(std::move(value));
  return shards.back().id;
}

Expanded<void> TileGraphBuilder::append_kernel(BlockRegion& region, std::uint16_t tile, kernel::KernelRun run) {
  if (kernel_runs.size() >= kIdLimit) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  kernel_runs.push_back(std::move(run));
  // The run is stored first, so its index is the new size minus one. The step holds only that
  // index, which makes the order of `kernel_runs` part of the result.
  region.operations.push_back(BlockOperation::kernel(tile, static_cast<std::uint32_t>(kernel_runs.size() - 1)));
  return {};
}

Expanded<void> TileGraphBuilder::append_exchange_phase(std::vector<LogicalExchange> transfers,
                                                       const WorkProvenance& provenance, BlockRegion& region) {
  if (transfers.empty()) return {};
  if (exchange_phases.size() >= kIdLimit) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  const ExchangePhaseId id(static_cast<std::uint32_t>(exchange_phases.size()));
  exchange_phases.push_back({std::move(transfers), provenance, id});
  KORVEL_EVENT(Debug, kEmitTarget, "scheduled exchange phase", {"phase", id.value},
               {"operation", plain(provenance.operation)}, {"value", plain(provenance.value)},
               {"reason", provenance.reason});
  region.operations.push_back(BlockOperation::exchange(id));
  return {};
}

std::expected<kernel::KernelRun, kernel::KernelError> TileGraphBuilder::bind_kernel(WorkProvenance provenance,
                                                                                   kernel::TileKernelSpec spec,
                                                                                   std::vector<ShardView> inputs,
                                                                                   std::vector<ShardView> outputs) {
  return kernel::KernelRun::bind(std::move(provenance), std::move(spec), std::move(inputs), std::move(outputs), shards,
                                 kernel_metadata);
}

// ---- region lowering -------------------------------------------------------

std::size_t TileGraphBuilder::sum_run(std::span<const mid::MidOperation> operations, std::size_t i,
                                      bool checkpoints, std::span<const mid::MidValueId> storage_groups) {
  // Both sets hold storage groups, not value ids, so two values that share storage conflict even
  // when their ids differ. A batch emits its sums stage by stage rather than one after another, so
  // members must not depend on each other.
  std::set<mid::MidValueId> read;
  std::set<mid::MidValueId> written;
  const auto group = [&](mid::MidValueId id) {
    return element_at(storage_groups, id.value, "storage group");
  };
  std::size_t n = 0;
  for (std::size_t j = i; j < operations.size(); ++j) {
    const mid::MidOperation& operation = operations[j];
    const auto* compute = operation.kind.get_if<mid::Compute>();
    // If the first operation is not a sum, the loop ends at once and the result is 0.
    if (compute == nullptr || !std::holds_alternative<mid::Compute::Sum>(compute->value)) break;
    // A checkpoint can only follow a complete step, so with checkpoints on, a run must not span
    // two graph operations.
    if (checkpoints && operation.source != operations[i].source) break;
    bool conflict = false;
    // Reading what an earlier member wrote ends the run. Take three sums in separate groups, v1 to
    // v3, v4 to v5 and v3 to v6: the third reads the group of v3, so the run length is 2.
    for (mid::MidValueId input : operation.inputs) conflict = conflict || written.contains(group(input));
    for (mid::MidValueId result : operation.results) {
      // A result may not overwrite a group that an earlier member reads or writes. Members that
      // merely read the same group can stay together.
      conflict = conflict || read.contains(group(result)) || written.contains(group(result));
    }
    if (conflict) break;
    // The groups are recorded only after the tests, so a sum that accumulates into its own input
    // does not conflict with itself.
    for (mid::MidValueId input : operation.inputs) read.insert(group(input));
    for (mid::MidValueId result : operation.results) written.insert(group(result));
    ++n;
  }
  return n;
}

Expanded<void> TileGraphBuilder::lower_step(std::span<const mid::MidOperation> operations, std::size_t i,
                                            std::size_t n_copy, std::size_t n_sum, BlockRegion& region,
                                            bool& quiet) {
  // Set only when preparing a batch fails, and it tells `lower_steps` to return the error without
  // logging the operation.
  quiet = false;
  // A run of one sum is left to the single-sum path below, where the work keeps the provenance of
  // its operation.
  if (n_sum >= 2) {
    SumBatch batch;
    for (std::size_t j = i; j < i + n_sum; ++j) {
      const mid::MidOperation& member = operations[j];
      // `sum_run` admits nothing but sums, so neither the pointer nor the variant access can miss
      // here.
      const auto& sum = std::get<mid::Compute::Sum>(member.kind.get_if<mid::Compute>()->value);
      if (auto prepared = prepare_sum(member, sum.axis, sum.staging, batch); !prepared) {
        quiet = true;
        return prepared;
      }
    }
    // The batch may mix several graph operations, so its shared provenance names no operation and
    // no value.
    return append_sum_batch(std::move(batch), WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel},
                            region);
  }
  if (n_copy >= 1) {
    const std::span<const mid::MidOperation> run = operations.subspan(i, n_copy);
    MaterializationBatch batch;
    for (const mid::MidOperation& member : run) {
      // Preparing a copy may already append kernel runs and zero fills to `region`. They therefore
      // come before the steps that `append_materialization` emits for the whole batch.
      if (auto prepared = prepare_copy_tensor(member, batch, region); !prepared) {
        quiet = true;
        return prepared;
      }
    }
    WorkProvenance provenance = operation_provenance(run.front());
    const bool one_source = std::ranges::all_of(run, [&](const mid::MidOperation& member) {
      return member.source == run.front().source;
    });
    // The batch is credited to a graph operation only when all its copies come from the same one,
    // and to a value only when it holds a single copy. The reason is that of the first copy.
    provenance.operation = one_source ? run.front().source : std::nullopt;
    provenance.value = run.size() == 1 && !run.front().results.empty()
                           ? std::optional<mid::MidValueId>(run.front().results.front())
                           : std::nullopt;
    return append_materialization(std::move(batch), provenance, region);
  }
  const mid::MidOperation& operation = operations[i];
  if (operation.kind.get_if<mid::MidOperationKind::Copy>()) {
    // A copy must have been counted in `n_copy` and handled above, so arriving here means the copy
    // prefix left out its own first operation.
    KORVEL_INVARIANT(false, "copy prefix includes its first operation");
  }
  if (operation.repeat() != nullptr) return build_repeat(operation, region);
  // Copies and repeats are gone by now, so the kind has to be a compute. The pointer is not
  // tested, so any new kind of operation needs its own branch above this line.
  const auto& compute = *operation.kind.get_if<mid::Compute>();
  if (const auto* sum = std::get_if<mid::Compute::Sum>(&compute.value)) {
    SumBatch batch;
    if (auto prepared = prepare_sum(operation, sum->axis, sum->staging, batch); !prepared) return prepared;
    return append_sum_batch(std::move(batch), operation_provenance(operation), region);
  }
  if (std::holds_alternative<mid::Compute::Kernel>(compute.value)) {
    if (operation.results.empty()) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
    const mid::MidValueId first = operation.results.front();
    // The bound is tested before the index is used. Kernel runs are laid out over the shards of
    // the first result, so an empty list of views would leave nothing to run on; further results
    // are not checked here.
    if (first.value >= views.size() || views[first.value].empty()) {
      return std::unexpected(ExpansionError{ExpansionError::UnknownValue{first}});
    }
    return build_compute(operation, region);
  }
  // A product.
  if (operation.results.size() != 1) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  const mid::MidValueId result = operation.results.front();
  if (result.value >= views.size() || views[result.value].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{result}});
  }
  return build_product(operation, region);
}

std::size_t TileGraphBuilder::step_length_of(std::span<const mid::MidOperation> operations, std::size_t i,
                                            bool checkpoints, std::span<const mid::MidValueId> storage_groups) {
  // This must stay the same computation as in `lower_steps`. If the two differed, a step length
  // predicted here would no longer match the steps actually made.
  const std::size_t n_copy = mid::copy::independent_copy_prefix(operations.subspan(i), checkpoints, storage_groups);
  // The floor of 1 covers kernels, products and repeats, which belong to neither kind of run and
  // are lowered one at a time.
  return std::max<std::size_t>(std::max(n_copy, sum_run(operations, i, checkpoints, storage_groups)), 1);
}

Expanded<void> TileGraphBuilder::lower_steps(std::span<const mid::MidOperation> operations, bool checkpoints,
                                             RegionProgress& progress, std::size_t stop) {
  BlockRegion& region = progress.region;
  // Both references point into the caller's `progress`. After an error `next` still names the
  // failed step, but `region` may already hold part of its work, so calling again would append
  // that work twice.
  std::size_t& i = progress.next;
  // `stop` is compared only with the start of a step. With `stop` at 4, a step of three operations
  // that starts at 3 is lowered whole and leaves `next` at 6.
  while (i < operations.size() && i < stop) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t n_copy = mid::copy::independent_copy_prefix(operations.subspan(i), checkpoints,
                                                                  std::span<const mid::MidValueId>(storage_groups));
    const std::size_t n_sum = sum_run(operations, i, checkpoints, storage_groups);
    const std::size_t n = std::max<std::size_t>(std::max(n_copy, n_sum), 1);
    const mid::MidOperation& operation = operations[i];

    bool quiet = false;
    if (auto lowered = lower_step(operations, i, n_copy, n_sum, region, quiet); !lowered) {
      // Preparation failures of a batch are returned as they are.
      if (quiet) return std::unexpected(lowered.error());
      KORVEL_EVENT(Debug, kTarget, "failed to lower mid operation to tile work", {"operation", i},
                   {"source", plain(operation.source)}, {"kind", operation.kind}, {"inputs", operation.inputs},
                   {"results", operation.results}, {"error", lowered.error()});
      return std::unexpected(lowered.error());
    }

    if (checkpoints && operation.source) {
      // A graph operation ends where the list ends or the next operation has another source. The
      // length test comes first so that the index stays in range.
      const bool last = i + n >= operations.size() || operations[i + n].source != operation.source;
      if (last) {
        region.operations.push_back(BlockOperation::checkpoint(progress.breakpoint, *operation.source));
        // The breakpoint alternates between 0 and 1. For one-operation steps with sources A, A, B,
        // checkpoints follow the second step with 0 and the third with 1. It lives in `progress`,
        // so the alternation carries over between calls.
        progress.breakpoint ^= 1;
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    KORVEL_EVENT(Debug, kTarget, "lowered mid operation to tile work", {"operation", i},
                 {"source", plain(operation.source)},
                 {"elapsed_ms",
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
                 {"shards", shards.size()}, {"exchange_phases", exchange_phases.size()});
    // Moves past the whole step, and only after it has succeeded, so `next` always lands on the
    // start of a step.
    i += n;
  }
  return {};
}

Expanded<BlockRegion> TileGraphBuilder::build_region(std::span<const mid::MidOperation> operations,
                                                     bool checkpoints) {
  // Each region starts with its own progress, so its breakpoints begin at 0 again. On an error the
  // partial region is dropped, while shards, runs and phases already appended remain in the
  // builder.
  RegionProgress progress;
  if (auto lowered = lower_steps(operations, checkpoints, progress, operations.size()); !lowered) {
    return std::unexpected(lowered.error());
  }
  // A member of a local is not moved implicitly on return, so without `std::move` the whole list
  // of steps would be copied.
  return std::move(progress.region);
}

}  // namespace zaz_ozazoda::low::expand
