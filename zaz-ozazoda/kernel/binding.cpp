/*
 * Binds a kernel spec and its operand views into a `KernelRun`, and finds the byte offset at which
 * each operand starts. `KernelRun::bind` requires all views to lie on one tile, shares metadata
 * between like runs, then tries out `call` and `view_offset` so that a run it returns has passed
 * both. `KernelRun::call` checks the operands against the metadata and hands over to the builder
 * of the spec's family. `binding::view_offset` insists on contiguous bytes, with one exception for
 * packed F16 GEMM outputs, which `check_packed_output` examines by its own rules.
 */
#include "zaz-ozazoda/kernel/binding.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "support/arith.h"
#include "zaz-ozazoda/kernel/attention.h"
#include "zaz-ozazoda/kernel/cast.h"
#include "zaz-ozazoda/kernel/gemm.h"
#include "zaz-ozazoda/kernel/normalization.h"
#include "zaz-ozazoda/kernel/pointwise.h"
#include "zaz-ozazoda/kernel/rearrange.h"
#include "zaz-ozazoda/kernel/reduce.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::kernel {

namespace {

using Spec = TileKernelSpec;
namespace byte = zaz_ozazoda::storage;

KernelError mismatch() { return KernelError::abi(KernelAbiError::requirement_mismatch()); }

using Builder = std::expected<KernelCall, KernelAbiError> (*)(const KernelRun&);

template <class S, class... Of>
constexpr bool is_one_of = (std::is_same_v<S, Of> || ...);

// The call builder of the spec's family.
Builder builder_of(const Spec& spec) {
  // The visit goes by type and not by value, so the choice of builder depends only on which
  // alternative the spec holds.
  return std::visit(
      []<class S>(const S&) -> Builder {
        if constexpr (std::is_same_v<S, Spec::FillZero>) {
          return &binding::fill_call;
        } else if constexpr (std::is_same_v<S, Spec::Gemm>) {
          return &gemm::call;
        } else if constexpr (is_one_of<S, Spec::Gelu, Spec::BiasGelu, Spec::Add>) {
          return &pointwise::call;
        } else if constexpr (is_one_of<S, Spec::AddLayerNorm, Spec::LayerNorm, Spec::LayerNormMoments,
                                       Spec::AddLayerNormMoments, Spec::LayerNormApply>) {
          return &normalization::call;
        } else if constexpr (std::is_same_v<S, Spec::ReductionSum>) {
          return &reduce::call;
        } else if constexpr (is_one_of<S, Spec::FlashAttention, Spec::AttentionSoftmax, Spec::AttentionMerge>) {
          return &attention::call;
        } else if constexpr (std::is_same_v<S, Spec::Cast>) {
          return &cast::call;
        } else {
          // The final branch would otherwise take in any new spec; the assertion stops the build
          // until that spec is given a builder above.
          static_assert(std::is_same_v<S, Spec::Rearrange>, "every kernel spec needs a call builder");
          return &rearrange::call;
        }
      },
      spec.value);
}

// Whether every access has the format of its view's shard.
bool same_formats(std::span<const KernelAccess> accesses, std::span<const low::ShardView> views,
                  std::span<const low::BlockValue> values) {
  // `values` is indexed directly here, so `bind` resolves every view against it before calling
  // this.
  return accesses.size() == views.size() &&
         std::ranges::equal(accesses, views, [&](const KernelAccess& access, const low::ShardView& view) {
           return access.format == values[view.shard.value].tensor_type.format;
         });
}

// A packed F16 GEMM output is written in whole groups of 16 rows of its
// row blocks, so its view need not be contiguous; it must cover whole
// columns and stay within one row block.
std::expected<void, KernelError> check_packed_output(const KernelRun& run, const low::BlockValue& value,
                                                     const tensor::BlockMajorOrder& order) {
  const low::ShardView& view = run.outputs.front();
  const std::size_t rank = view.extents.size();
  if (rank < 2) return std::unexpected(KernelError::abi(KernelAbiError::missing_gemm_rows()));
  // The matrix kind keeps rows on the second to last axis and columns on the last; other kinds
  // have them the other way round. Both need the rank of at least 2 tested above.
  const bool matrix = order.kind == tensor::BlockMajorOrder::Kind::Matrix;
  const std::size_t row_axis = matrix ? rank - 2 : rank - 1;
  const std::size_t column_axis = matrix ? rank - 1 : rank - 2;
  if (view.extents[column_axis] != value.extents[column_axis]) return std::unexpected(mismatch());
  const auto rows = gemm::gemm_rows(run);
  if (!rows) return std::unexpected(KernelError::abi(rows.error()));
  if (*rows % 16 != 0) return std::unexpected(mismatch());
  // Row blocks are counted from the start of the shard and not of the tensor, so the view's rows
  // are made relative to it before any division.
  const std::uint32_t shard_start = value.extents[row_axis].start;
  const std::uint32_t first = view.extents[row_axis].start - shard_start;
  const std::uint32_t end = view.extents[row_axis].physical_end - shard_start;
  // `end` is exclusive, so the last row is `end - 1`, which cannot wrap because empty views fail
  // first. With row blocks of 64, rows 16 to 48 pass, while rows 48 to 80 touch blocks 0 and 1 and
  // are rejected.
  if (first >= end || first % 16 != 0 || first / order.row_block != (end - 1) / order.row_block) {
    return std::unexpected(mismatch());
  }
  // The run writes all its rows back to back at the whole group's width;
  // those bytes must be the view's rows of that group, which for a view over
  // several matrices holds only when the shard keeps them back to back.
  std::vector<tensor::ShardExtent> written = view.extents;
  tensor::ShardExtent& group = written[row_axis];
  // Widens the rows to the whole row block around them: with blocks of 64, rows 16 to 48 become 0
  // to 64. A last block that is cut short ends with the shard, and the logical end is clamped to
  // stay within the new bounds.
  group.start = shard_start + first / order.row_block * order.row_block;
  group.physical_end = std::min(group.start + order.row_block, value.extents[row_axis].physical_end);
  group.logical_end = std::clamp(group.logical_end, group.start, group.physical_end);
  const auto traversal = byte::traversal::byte_traversal(value.stored_shard(), written, true);
  if (!traversal) return std::unexpected(KernelError::storage(traversal.error()));
  const auto summary = traversal->summary(std::numeric_limits<std::uint32_t>::max());
  // A failed summary counts as 0 spans and is refused just like a block in several pieces.
  if (const std::uint64_t spans = summary ? summary->spans : 0; spans != 1) {
    return std::unexpected(KernelError::fragmented_view(view.shard, spans));
  }
  return {};
}

}  // namespace

// Builders look operands up by position, so the counts must match the requirements before one is
// chosen.
std::expected<KernelCall, KernelAbiError> KernelRun::call() const {
  if (!metadata) return std::unexpected(KernelAbiError::requirement_mismatch());
  const KernelRequirements& requirements = metadata->requirements;
  if (inputs.size() != requirements.inputs.size() || outputs.size() != requirements.outputs.size()) {
    return std::unexpected(KernelAbiError::requirement_mismatch());
  }
  for (const auto& group : requirements.groups) {
    for (const MemoryOperand& member : group) {
      // An index is only meaningful together with its side: index 2 may exist among the inputs and
      // not among the outputs.
      if (member.index >= (member.is_input ? inputs.size() : outputs.size())) {
        return std::unexpected(KernelAbiError::requirement_mismatch());
      }
    }
  }
  return builder_of(metadata->spec)(*this);
}

// `metadata` is a pool shared by the caller's runs, and `bind` may append to it. A new entry is
// added before the run is tried out, so it stays in the pool when a later check fails.
std::expected<KernelRun, KernelError> KernelRun::bind(low::WorkProvenance provenance, TileKernelSpec spec,
                                                      std::vector<low::ShardView> inputs,
                                                      std::vector<low::ShardView> outputs,
                                                      std::span<const low::BlockValue> values,
                                                      std::vector<std::shared_ptr<const KernelRunMetadata>>& metadata) {
  if (outputs.empty()) return std::unexpected(mismatch());
  // The first output sets the tile that all other views must share, which is why a run without
  // outputs is refused.
  const auto anchor = outputs.front().bind(values);
  if (!anchor) return std::unexpected(KernelError::storage(anchor.error()));
  const std::uint16_t tile = anchor->value->tile;
  for (const auto* views : {&inputs, &outputs}) {
    for (const low::ShardView& view : *views) {
      const auto bound = view.bind(values);
      if (!bound) return std::unexpected(KernelError::storage(bound.error()));
      if (bound->value->tile != tile) return std::unexpected(mismatch());
    }
  }

  // View extents are not compared, so runs over different shards can share one entry as long as
  // provenance, spec and every operand format are equal.
  const auto reusable = std::ranges::find_if(metadata, [&](const auto& m) {
    return m->provenance == provenance && m->spec == spec && same_formats(m->requirements.inputs, inputs, values) &&
           same_formats(m->requirements.outputs, outputs, values);
  });
  std::shared_ptr<const KernelRunMetadata> shared;
  if (reusable != metadata.end()) {
    shared = *reusable;
  } else {
    // Must come before the metadata is put together, since that moves `spec` away.
    KernelRequirements requirements = KernelRequirements::make(spec, inputs, outputs, values);
    shared = std::make_shared<const KernelRunMetadata>(
        KernelRunMetadata{std::move(requirements), std::move(spec), std::move(provenance)});
    metadata.push_back(shared);
  }

  KernelRun run{std::nullopt, std::move(inputs), std::move(outputs), std::move(shared)};
  // The call is built only to see whether it can be; its result is dropped and callers build it
  // again. The offsets below are tried in the same way.
  if (auto checked = run.call(); !checked) return std::unexpected(KernelError::abi(checked.error()));
  for (const MemoryOperand& operand : binding::operand_order(run)) {
    if (auto offset = binding::view_offset(run, operand, values); !offset) return std::unexpected(offset.error());
  }
  return run;
}

namespace binding {

// Inputs come first and then outputs, each by position. Positions are narrowed to 16 bits.
std::vector<MemoryOperand> operand_order(const KernelRun& run) {
  std::vector<MemoryOperand> out;
  out.reserve(run.inputs.size() + run.outputs.size());
  for (std::size_t k = 0; k < run.inputs.size(); ++k) out.push_back(MemoryOperand::input(static_cast<std::uint16_t>(k)));
  for (std::size_t k = 0; k < run.outputs.size(); ++k) {
    out.push_back(MemoryOperand::output(static_cast<std::uint16_t>(k)));
  }
  return out;
}

// Gives the first byte of the operand within its shard's storage. A kernel gets only a start, so
// the view's bytes must form a single span unless it is a packed GEMM output.
std::expected<std::uint32_t, KernelError> view_offset(const KernelRun& run, MemoryOperand operand,
                                                      std::span<const low::BlockValue> values) {
  const auto& views = operand.is_input ? run.inputs : run.outputs;
  if (operand.index >= views.size() || !run.metadata) return std::unexpected(mismatch());
  const low::ShardView& view = views[operand.index];
  const auto bound = view.bind(values);
  if (!bound) return std::unexpected(KernelError::storage(bound.error()));
  const low::BlockValue& value = *bound->value;
  const auto traversal = byte::traversal::byte_traversal(value.stored_shard(), view.extents, true);
  if (!traversal) return std::unexpected(KernelError::storage(traversal.error()));
  const auto summary = traversal->summary(std::numeric_limits<std::uint32_t>::max());
  // A summary that could not be made becomes 0 spans, which both forms of the test further down
  // reject.
  const std::uint64_t spans = summary ? summary->spans : 0;

  const bool output0 = !operand.is_input && operand.index == 0;
  const Spec& spec = run.spec();
  bool packed = false;
  if (const auto* gemm = spec.get_if<Spec::Gemm>();
      output0 && gemm && gemm->multiply == tensor::Precision::f16() && !run.metadata->requirements.outputs.empty()) {
    const tensor::ElementOrder& order = run.output_access(0).order();
    // Only output 0 of an F16 GEMM with a grouped order gets the looser span rule, and only after
    // its whole row block has proved contiguous.
    if (order.gemm_output_group()) {
      if (auto checked = check_packed_output(run, value, *order.block_major_order()); !checked) {
        return std::unexpected(checked.error());
      }
      packed = true;
    }
  }
  // A packed view may have several spans but still needs one, since its first span gives the
  // start. Ruling out 0 also guarantees that `summary` holds a value when it is read next.
  if (packed ? spans == 0 : spans != 1) return std::unexpected(KernelError::fragmented_view(view.shard, spans));
  const byte::ByteSpan span = summary->first;

  const auto* fill = spec.get_if<Spec::FillZero>();
  if (!output0 || !fill) return span.start;
  // The fill writes whole 8-byte words inside the operand's span.
  if (fill->offset % 8 != 0 || std::uint64_t{fill->offset} + fill->bytes > span.len) {
    return std::unexpected(KernelError::storage(byte::StorageError::invalid_view()));
  }
  std::uint32_t offset = 0;
  // A fill may start partway into its operand, so its own offset is added to the span's start; a
  // sum past 32 bits is an address error.
  if (support::add_overflows(span.start, fill->offset, offset)) {
    return std::unexpected(KernelError::address(low::storage::AddressError::overflow()));
  }
  return offset;
}

}  // namespace binding

}  // namespace zaz_ozazoda::kernel
