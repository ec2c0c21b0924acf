#pragma once
// The working state of one expansion of a mid-level program into the tile
// graph, and the primitives every lowering appends through. Shards, kernel
// runs, local copies and exchange phases are only ever appended, so every
// identifier handed out stays valid while the expansion runs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"
#include "zaz-ozazoda/low/expand/movement.h"
#include "zaz-ozazoda/low/expand/reduce.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::low::expand {

template <class T>
using Expanded = std::expected<T, ExpansionError>;

// Per value (in the order asked for), per tile, the value's views on that
// tile in the value's view order.
using ViewsByTile = std::vector<std::vector<std::vector<ShardView>>>;

// One entry of `narrow_view`: restrict axis `axis` (an index into the
// extents) to [start, end).
struct AxisRange {
  std::size_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The origin of the tile work generated for a mid-level operation.
WorkProvenance operation_provenance(const mid::MidOperation& operation);

// The byte size of a shard's storage: the product of its stored extents
// times the element size. `Storage(Overflow)` at 2^32 bytes or more.
Expanded<std::uint32_t> shard_storage_bytes(const BlockValue& shard);

struct MappedDestination;
struct SumBlock;

// How far the lowering of one list of operations has come: the steps made
// so far, the next checkpoint's breakpoint, and the first operation not yet
// lowered (always the start of a step).
struct RegionProgress {
  BlockRegion region;
  std::uint8_t breakpoint = 0;
  std::size_t next = 0;
};
struct SumPiece;
struct SumBuffers;

class TileGraphBuilder {
 public:
  // Steps 2 to 4 of the expansion: the builder of `program`, with the
  // initial shards and whole-shard views of every value the program
  // mentions. Starts with a fresh enabled cache of its own.
  static Expanded<TileGraphBuilder> make(const mid::MidProgram& program);

  // ---- region lowering ---------------------------------------------------

  // Lowers a list of operations into steps of the tile graph's schedule,
  // with a diagnostic checkpoint after each graph operation on request.
  Expanded<BlockRegion> build_region(std::span<const mid::MidOperation> operations, bool checkpoints);
  // Lowers the steps of `operations` from `progress.next` on, step by step,
  // while a step starts before `stop`; `build_region` lowers them all. A
  // builder copied between two calls carries on as the original would.
  Expanded<void> lower_steps(std::span<const mid::MidOperation> operations, bool checkpoints,
                             RegionProgress& progress, std::size_t stop);
  // How many operations the step starting at `operations[i]` lowers
  // together: a run of independent copies or of sums, else one. Depends
  // only on the operations and the storage groups (per value id).
  static std::size_t step_length_of(std::span<const mid::MidOperation> operations, std::size_t i, bool checkpoints,
                                    std::span<const mid::MidValueId> storage_groups);

  // ---- primitives --------------------------------------------------------

  // Appends a shard; its `id` is set to its position.
  Expanded<BlockValueId> push_shard(BlockValue value);
  // Stores the run and appends its step on `tile` to `region`.
  Expanded<void> append_kernel(BlockRegion& region, std::uint16_t tile, kernel::KernelRun run);
  // Appends one exchange phase of `transfers` and its step; no transfers
  // appends and logs nothing.
  Expanded<void> append_exchange_phase(std::vector<LogicalExchange> transfers, const WorkProvenance& provenance,
                                       BlockRegion& region);
  // Binds a kernel to its operands against the shards and the shared
  // metadata; appends nothing.
  std::expected<kernel::KernelRun, kernel::KernelError> bind_kernel(WorkProvenance provenance,
                                                                    kernel::TileKernelSpec spec,
                                                                    std::vector<ShardView> inputs,
                                                                    std::vector<ShardView> outputs);

  // ---- views -------------------------------------------------------------

  // The shard of each of the value's views; every view must cover its whole
  // shard.
  Expanded<std::vector<BlockValueId>> allocation_shards(mid::MidValueId value) const;
  // The value's shard shaped like `shard`, preferring one on its tile.
  Expanded<BlockValueId> corresponding_shard(mid::MidValueId value, BlockValueId shard) const;
  ShardView full_view(BlockValueId shard) const;
  static Expanded<ShardView> narrow_view(const ShardView& view, std::span<const AxisRange> entries);
  static Expanded<ShardView> window(const ShardView& view, const mid::OperandWindow& window);
  // The part of `candidate` that meets `result` element for element, with
  // broadcasting from the trailing axes; none when the candidate does not
  // cover it.
  std::optional<ShardView> elementwise_view(const ShardView& candidate, const tensor::TensorShape& input_shape,
                                            BlockValueId result) const;
  Expanded<ViewsByTile> views_by_tile(std::span<const mid::MidValueId> values) const;
  // Points every aliased result shard at the input shard shaped like it:
  // `WritableAlias`, or `ShiftedAlias` by `shift` bytes when it is nonzero.
  Expanded<void> bind_compute_aliases(std::span<const BlockValueId> results,
                                      std::span<const mid::OutputAlias> aliases, const ViewsByTile& inputs,
                                      std::int32_t shift);
  // A one-axis row-major buffer of `elements` elements on `tile`.
  Expanded<BlockValueId> push_packed_buffer(std::uint16_t tile, std::uint32_t elements, tensor::Precision precision,
                                            ShardDefinition definition);

  // ---- copies ------------------------------------------------------------

  // The (source, destination) view pairs of a copy whose result is the
  // source shifted by `offsets`, for each shard of `destination_shards` (the
  // storage shards of `destination`, in its view order). With `may_reuse`
  // and no offset, a destination shard that one same-format source shard on
  // its tile already holds takes over that storage instead of being copied.
  Expanded<std::vector<std::pair<ShardView, ShardView>>> offset_copy_mappings(
      mid::MidValueId destination, std::span<const ShardView> sources,
      std::span<const BlockValueId> destination_shards, std::span<const std::uint32_t> offsets, bool may_reuse);

  // Pairs that move panel by panel: (the pairs, `Panels`) when whole panels
  // line up on both sides, (the pairs cut at both sides' panel boundaries,
  // `Physical`) otherwise, or none when micro panels do not apply.
  Expanded<std::optional<std::pair<std::vector<std::pair<ShardView, ShardView>>,
                                   zaz_ozazoda::storage::movement::CopyOrder>>>
  micro_panel_mappings(std::vector<std::pair<ShardView, ShardView>> pairs) const;

  // The pairs of a copy whose destination is a window (at `offsets`) of the
  // source of shape `source_shape` reshaped by `view`.
  Expanded<std::vector<std::pair<ShardView, ShardView>>> window_view_mappings(
      std::span<const ShardView> sources, const tensor::TensorShape& source_shape,
      std::span<const BlockValueId> destination_shards, const tensor::AxisFactorView& view,
      std::span<const std::uint32_t> offsets) const;

  // Turns the pairs of one copy into local copies, transfers, staging
  // buffers and rearrangement kernels in `batch`, per destination shard
  // choosing between writing directly and staging; zero fills go straight
  // into `region`.
  Expanded<void> prepare_mapped_views(std::vector<std::pair<ShardView, ShardView>> pairs,
                                      zaz_ozazoda::storage::movement::CopyOrder order, mid::PackingPolicy packing,
                                      const WorkProvenance& provenance, MaterializationBatch& batch,
                                      BlockRegion& region);

  // Lowers one mid-level copy: kernel runs and zero fills go straight into
  // `region`, everything else into `batch`.
  Expanded<void> prepare_copy_tensor(const mid::MidOperation& operation, MaterializationBatch& batch,
                                     BlockRegion& region);
  // One rearrangement kernel per destination shard, on the tile of the
  // source view that holds the same logical elements.
  Expanded<void> local_rearrangement(const mid::MidOperation& operation, std::span<const ShardView> sources,
                                     std::span<const BlockValueId> destinations, BlockRegion& region);
  // Row-major staging shards, one per view of `source`, each filled by a
  // rearrangement kernel on its tile; none when some view cannot be unpacked.
  Expanded<std::optional<std::vector<ShardView>>> unpack_amp_to_row_major(mid::MidValueId source,
                                                                         const WorkProvenance& provenance,
                                                                         BlockRegion& region);
  // Packs the row-major source views of `pairs` (the views of the copied
  // value, `sources`) into AMP-left staging shards on their tiles, one
  // rearrangement kernel each into `region`, and points the pairs at them;
  // false, changing nothing, unless every pair then meets its AMP-left
  // destination byte for byte in physical order and some remote pair moves
  // more than one row. Used only with `pack_row_major_sources`.
  Expanded<bool> pack_left_sources(std::vector<std::pair<ShardView, ShardView>>& pairs,
                                   std::span<const ShardView> sources, const WorkProvenance& provenance,
                                   BlockRegion& region);
  // Empties `batch` into `region`: deferred same-tile copies (joined to a
  // multicast where they can ride along), leading copies, one exchange
  // phase, trailing copies, rearrangement kernels.
  Expanded<void> append_materialization(MaterializationBatch batch, const WorkProvenance& provenance,
                                        BlockRegion& region);
  // One exchange phase of every (order, source, destinations) entry; none
  // when there are no entries.
  Expanded<void> append_mixed_phase(MaterializationBatch::Exchanges&& phases, const WorkProvenance& provenance,
                                    BlockRegion& region);
  // Binds a local copy, stores it and appends its step on `tile`.
  Expanded<void> append_local_copy(BlockRegion& region, std::uint16_t tile, const CopyOperation& copy);

  // ---- partial sums --------------------------------------------------------

  // Plans one `Sum` operation over `axis` into `batch`.
  Expanded<void> prepare_sum(const mid::MidOperation& operation, std::uint16_t axis, mid::ReductionStaging staging,
                             SumBatch& batch);
  // Plans the stages of one sum: per block of the result (in block order),
  // the views of its partials; `results` are the result value's shards.
  Expanded<void> prepare_sum_partials(const std::vector<std::vector<ShardView>>& blocks,
                                      std::span<const BlockValueId> results, mid::ReductionStaging staging,
                                      const WorkProvenance& provenance, SumBatch& batch);
  // Emits a prepared batch: per stage one exchange phase, (after the first)
  // the accumulator copies, the stage's additions; then the result copies.
  Expanded<void> append_sum_batch(SumBatch batch, const WorkProvenance& provenance, BlockRegion& region);

  // ---- kernel work -------------------------------------------------------

  // One kernel run per shard of the first result, on that shard's tile.
  Expanded<void> build_compute(const mid::MidOperation& operation, BlockRegion& region);
  // A blocked matrix product: per result shard, one GEMM run per column
  // group, inner block and (batched) output matrix.
  Expanded<void> build_product(const mid::MidOperation& operation, BlockRegion& region);
  // A structured repeat: the body lowered once, with per-tile bindings of
  // its carried, invariant and iterated shards.
  Expanded<void> build_repeat(const mid::MidOperation& operation, BlockRegion& region);
  // The in-place F16 to F8F143 cast of one shard, one run per cast chunk.
  Expanded<void> build_shifted_cast(BlockRegion& region, std::uint16_t tile, const WorkProvenance& provenance,
                                    kernel::TileKernelSpec spec, const ShardView& input, const ShardView& output);
  // Clears the whole storage of `shard`.
  Expanded<void> append_fill_zero(BlockRegion& region, BlockValueId shard, const WorkProvenance& provenance);
  Expanded<void> append_zero_range(BlockRegion& region, BlockValueId shard, std::uint32_t offset,
                                   std::uint32_t bytes, bool padding_only, const WorkProvenance& provenance);
  // Clears byte spans of `shard` (ascending, disjoint, inside its storage),
  // merging spans less than 529 bytes apart.
  Expanded<void> append_copy_clears(BlockRegion& region, BlockValueId shard,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> spans,
                                    const WorkProvenance& provenance);

  // ---- state ---------------------------------------------------------------
  // Plain fields: every lowering reads and appends to them directly.

  std::vector<mid::MidValueId> storage_groups;      // per value id
  std::vector<BlockValue> shards;                    // shard i has id i
  std::vector<std::vector<ShardView>> views;         // per value id
  std::vector<mid::MidValue> values;                 // the program's
  std::vector<ExchangePhase> exchange_phases;        // phase i has id i
  std::vector<kernel::KernelRun> kernel_runs;
  std::vector<CopyRun> local_copies;
  std::vector<std::shared_ptr<const kernel::KernelRunMetadata>> kernel_metadata;
  std::shared_ptr<ExpansionCache> cache;
  std::set<mid::MidValueId> yielded;
  // Values whose storage another value takes over in place.
  std::set<mid::MidValueId> aliased;
  std::uint16_t tile_count = 0;
  // Whether row-major sources copied into AMP-left shards are packed on
  // their own tiles first (`pack_left_sources`). It cuts the transfer pieces
  // and table bytes of such copies but costs a rearrangement on every source
  // tile, so it is asked for only where a program would otherwise break a
  // per-tile exchange limit.
  bool pack_row_major_sources = false;

 private:
  TileGraphBuilder() = default;

  // The use walk: every value the operations mention joins `referenced`,
  // every value whose storage is taken over in place joins `aliased`.
  static void uses(std::span<const mid::MidOperation> operations, std::set<mid::MidValueId>& referenced,
                   std::set<mid::MidValueId>& aliased);
  Expanded<void> push_value_shards(const mid::MidValue& value);
  // One step of region lowering: the operations `operations[i..i + n)`.
  Expanded<void> lower_step(std::span<const mid::MidOperation> operations, std::size_t i, std::size_t n_copy,
                            std::size_t n_sum, BlockRegion& region, bool& quiet);
  static std::size_t sum_run(std::span<const mid::MidOperation> operations, std::size_t i, bool checkpoints,
                             std::span<const mid::MidValueId> storage_groups);
  const BlockValue& shard(BlockValueId id) const;

  // ---- the steps of `prepare_sum_partials`, per result piece ----------------

  // A block of one partial: copied or sent straight into the result.
  Expanded<void> move_lone_partial(const ShardView& partial, const SumPiece& piece, SumBatch& batch);
  // The accumulator, receive and output buffers of a piece, on its tile.
  Expanded<SumBuffers> push_sum_buffers(const SumBlock& block, const SumPiece& piece);
  // The home partial into the accumulator, per stage the received partials
  // and their addition, then the sum into the result unless written there.
  Expanded<void> append_sum_stages(const SumBlock& block, const SumPiece& piece, const SumBuffers& buffers,
                                   const WorkProvenance& provenance, SumBatch& batch);

  // ---- the steps of `prepare_mapped_views`, per destination shard ----------

  using CopyOrder = zaz_ozazoda::storage::movement::CopyOrder;
  // Sender views already packed to whole words, by copy order and source.
  using PackedSenders = std::map<std::pair<CopyOrder, ShardView>, ShardView>;
  // What the destination's copies need; may cut `group` into panels. Reads
  // only shards that exist already, so destinations are analysed side by side.
  MappedDestination analyse_mapped_destination(BlockValueId destination,
                                               std::vector<std::pair<ShardView, ShardView>>& group, CopyOrder order,
                                               mid::PackingPolicy packing) const;
  // Per remote pair not moved panel by panel: whether its sender's bytes must
  // be packed to whole words first.
  void find_unaligned_senders(const std::vector<std::pair<ShardView, ShardView>>& group,
                              std::uint16_t destination_tile, MappedDestination& analysis) const;
  // The clears, staging buffer, local copies and transfers of one destination,
  // then the write-back of its staging buffer.
  Expanded<void> append_mapped_destination(BlockValueId destination,
                                           std::vector<std::pair<ShardView, ShardView>>& group,
                                           const MappedDestination& analysis, const WorkProvenance& provenance,
                                           MaterializationBatch& batch, BlockRegion& region, PackedSenders& packed);
  // The view a remote pair is sent from: its source, or the source packed
  // (once per order) into a buffer on its tile.
  Expanded<ShardView> mapped_sender(const ShardView& source, std::uint16_t tile, CopyOrder order,
                                    const Expanded<std::optional<std::uint64_t>>& unaligned,
                                    MaterializationBatch& batch, PackedSenders& packed);
  // Rearranges or copies a filled staging buffer into its destination.
  Expanded<void> write_back_staged(BlockValueId destination, BlockValueId buffer, const CopyStaging& staging,
                                   const WorkProvenance& provenance, MaterializationBatch& batch);
};

}  // namespace zaz_ozazoda::low::expand
