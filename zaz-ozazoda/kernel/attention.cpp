/*
 * Checks one tile's run of an attention kernel against its spec and turns it into a `KernelCall`:
 * the argument words and the implementation variant. `call` dispatches on the spec to
 * `flash_attention`, `softmax` or `merge`, which check operand counts, precisions, element orders
 * and stored extents before they build anything. Softmax and merge take their row count from
 * `gemm::gemm_rows` and measure other operands against it. The entries of `kSoftmaxWorkspaces` tie
 * the steps together: softmax writes them as extra outputs and merge reads the first as an input.
 * `RowWorkspace::tensor` lays such a workspace out and `RowWorkspace::accepts` checks a bound one,
 * so the two must agree on axis order and element order.
 */
#include "zaz-ozazoda/kernel/attention.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/cost.h"
#include "zaz-ozazoda/kernel/gemm.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::kernel::attention {

namespace {

using tensor::AmpOrder;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::ShardExtent;
using Spec = TileKernelSpec;

KernelAbiError mismatch() { return KernelAbiError::requirement_mismatch(); }

bool is_amp_left(const ElementOrder& order) { return order == ElementOrder::amp(AmpOrder::Left); }

std::uint32_t width(const low::ShardView& view, std::size_t axis) { return view.extents[axis].stored_extent(); }

// Whether the stored widths multiply to `count`; an overflow never does.
bool holds(std::span<const ShardExtent> extents, std::uint32_t count) {
  const auto elements = element_count(extents);
  return elements && *elements == count;
}

// Whether a view of rank at least 1 is `last` wide and holds `rows` rows of that.
bool has_rows(const low::ShardView& view, std::uint32_t rows, std::uint32_t last) {
  // How the rows are spread over the leading axes does not matter: extents of 2 x 3 x 64 hold 6
  // rows of width 64.
  if (view.extents.empty() || last_physical_width(view) != last) return false;
  return holds(std::span(view.extents).first(view.extents.size() - 1), rows);
}

// The call has no argument words; everything the kernel needs travels in the
// `AttentionKernelShape` of the variant. Precisions without a variant give `unavailable`, while
// operands whose shapes disagree give a mismatch from `attention_shape`.
std::expected<KernelCall, KernelAbiError> flash_attention(const KernelRun& run) {
  if (auto counts = check_operands(run, 3, 1); !counts) return std::unexpected(counts.error());
  const bool f16_inputs =
      std::ranges::all_of(run.metadata->requirements.inputs, [](const KernelAccess& a) { return a.precision() == Precision::f16(); });
  if (run.output_access(0).precision() != Precision::f32() || !f16_inputs) {
    return std::unexpected(KernelAbiError::unavailable(run.spec()));
  }
  const auto shape = attention_shape(run);
  if (!shape) return std::unexpected(shape.error());
  return KernelCall{{}, KernelImplementation{KernelImplementation::FlashAttention{*shape}}};
}

std::expected<KernelCall, KernelAbiError> softmax(const KernelRun& run, const Spec::AttentionSoftmax& spec) {
  // The output precision decides how many workspaces to expect, so output 0 is read before
  // `check_operands` can run. Both the views and the requirements must therefore be shown to have
  // one here.
  if (run.outputs.empty() || run.metadata->requirements.outputs.empty()) return std::unexpected(mismatch());
  const Precision output = run.output_access(0).precision();
  const std::uint32_t key_columns = spec.key_columns;
  const std::uint32_t padded = spec.padded_key_columns;
  std::size_t workspaces = 2;
  switch (output.kind()) {
    case Precision::Kind::F16: break;
    // An FP8 softmax of padded rows also needs F16 rows to clear the padding in.
    case Precision::Kind::F8F143: workspaces = key_columns == padded ? 2 : 3; break;
    case Precision::Kind::F32: return std::unexpected(mismatch());
  }
  // The outputs are the result followed by its workspaces. An F16 softmax has 3 outputs; an FP8
  // one with 10 key columns padded to 16 has 4.
  if (auto counts = check_operands(run, 1, workspaces + 1); !counts) return std::unexpected(counts.error());
  const auto rows = gemm::gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());

  const KernelAccess& in_access = run.input_access(0);
  // Input and result share the padded width and the AMP-left order; only the first `key_columns`
  // of the `padded` columns count as keys, hence the range of 1 to `padded`.
  if (key_columns < 1 || key_columns > padded || in_access.precision() != Precision::f16() ||
      !is_amp_left(in_access.order()) || !is_amp_left(run.output_access(0).order()) ||
      run.outputs.front().extents.empty() || last_physical_width(run.outputs.front()) != padded ||
      !has_rows(run.inputs.front(), *rows, padded)) {
    return std::unexpected(mismatch());
  }
  // Output 1 + i is matched with workspace i, so the order of the table is part of the calling
  // convention. For 5 rows the workspaces are 2 x 5 in F32, 2 x 5 x 3 in F32 and, if present, 5 x
  // 16 in F16.
  for (std::size_t i = 0; i < workspaces; ++i) {
    if (!kSoftmaxWorkspaces[i].accepts(run.output_access(1 + i), run.outputs[1 + i].extents, *rows)) {
      return std::unexpected(mismatch());
    }
  }
  // The cost model makes this choice too, so the kernel is told through the third argument word
  // instead of deciding again with a rule of its own.
  const bool split = cost::f16_softmax_split_rows(*rows, key_columns, padded);
  return KernelCall{{*rows, key_columns, split ? 1u : 0u},
                    KernelImplementation{KernelImplementation::AttentionSoftmax{spec.head_dimension, key_columns,
                                                                                padded, output}}};
}

// Input 0 holds the F16 values, input 1 the first softmax workspace and input 2, when there is
// one, the F32 partial result of earlier blocks. An F32 output is a partial result, and an F16
// output is a finished one.
std::expected<KernelCall, KernelAbiError> merge(const KernelRun& run, const Spec::AttentionMerge& spec) {
  if (run.outputs.empty() || run.metadata->requirements.outputs.empty()) return std::unexpected(mismatch());
  const Precision output = run.output_access(0).precision();
  std::size_t inputs = 2;
  if (output == Precision::f16()) {
    // The F16 merge only finishes a result; it takes the running partial
    // result unless this is also the first block.
    if (!spec.final_block) return std::unexpected(KernelAbiError::unavailable(run.spec()));
    // The input count is settled before `check_operands`, which makes the later use of
    // `run.inputs[2]` valid. An F32 merge has two inputs whether or not it is the first block.
    inputs = spec.initial ? 2 : 3;
  } else if (output != Precision::f32()) {
    return std::unexpected(KernelAbiError::unavailable(run.spec()));
  }
  if (auto counts = check_operands(run, inputs, 1); !counts) return std::unexpected(counts.error());
  const auto rows = gemm::gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());

  const std::uint32_t v = spec.value_dimension;
  const std::uint32_t padded = spec.padded_value_dimension;
  // Partial rows carry the value columns and two row statistics, padded to 16.
  if (v > 4294967293u) return std::unexpected(KernelAbiError::element_count_overflow());
  // Rounds v + 2 up to groups of 16 without adding 15, which could wrap; the limit on `v` above
  // keeps v + 2 itself within 32 bits. For v = 64 this is 66 / 16 = 4 with a remainder, so 5
  // groups and a width of 80; v = 14 fits exactly in one group.
  const std::uint32_t groups = (v + 2) / 16 + ((v + 2) % 16 != 0 ? 1 : 0);
  // 268435455 groups give a width of 4294967280, the largest multiple of 16 in 32 bits; one group
  // more would wrap to 0.
  if (groups > 268435455u) return std::unexpected(KernelAbiError::element_count_overflow());
  const std::uint32_t partial_width = 16 * groups;

  const bool f16 = output == Precision::f16();
  const KernelAccess& in_access = run.input_access(0);
  const KernelAccess& out_access = run.output_access(0);
  const low::ShardView& out = run.outputs.front();
  // The output width depends on the precision: a finished F16 row has the padded value width,
  // while an F32 partial row also has room for the statistics.
  if (v < 1 || v > padded || in_access.precision() != Precision::f16() || !is_amp_left(in_access.order()) ||
      !has_rows(run.inputs.front(), *rows, padded) || out_access.order() != ElementOrder::row_major() ||
      out.extents.empty() || last_physical_width(out) != (f16 ? padded : partial_width) ||
      !kSoftmaxWorkspaces[0].accepts(run.input_access(1), run.inputs[1].extents, *rows)) {
    return std::unexpected(mismatch());
  }
  if (f16 && !spec.initial) {
    const KernelAccess& partial = run.input_access(2);
    if (partial.precision() != Precision::f32() || partial.order() != ElementOrder::row_major() ||
        !has_rows(run.inputs[2], *rows, partial_width)) {
      return std::unexpected(mismatch());
    }
  }
  std::vector<std::uint32_t> arguments;
  // The word order is fixed, and an F16 merge of the first block has one extra 0 in front. With 8
  // rows that call passes 0, 1, 1, 8; an F16 merge of a later block passes 0, 1, 8; an F32 merge
  // of a first but not last block passes 1, 0, 8.
  if (spec.initial && f16) arguments.push_back(0);
  arguments.push_back(spec.initial ? 1 : 0);
  arguments.push_back(spec.final_block ? 1 : 0);
  arguments.push_back(*rows);
  return KernelCall{std::move(arguments),
                    KernelImplementation{KernelImplementation::AttentionMerge{v, padded, output}}};
}

}  // namespace

bool RowWorkspace::accepts(const KernelAccess& access, std::span<const ShardExtent> view, std::uint32_t rows) const {
  if (access.precision() != precision || access.order() != ElementOrder::row_major()) return false;
  const std::size_t fixed = (leading ? 1 : 0) + (trailing ? 1 : 0);
  // Without this test a one-axis view could serve as both the leading and the trailing axis, and
  // the length passed to `subspan` below could wrap below zero.
  if (view.size() < fixed) return false;
  if (leading && view.front().stored_extent() != *leading) return false;
  if (trailing && view.back().stored_extent() != *trailing) return false;
  // The axes between the fixed ones may split the rows freely: with leading 2 and trailing 3, a
  // view of 2 x 4 x 5 x 3 serves 20 rows.
  return holds(view.subspan(leading ? 1 : 0, view.size() - fixed), rows);
}

// Replaces the last source axis with the fixed axes. A 4 x 6 x 64 source with leading 2 and
// trailing 3 becomes 2 x 4 x 6 x 3.
std::optional<tensor::TensorType> RowWorkspace::tensor(const tensor::TensorType& source) const {
  const std::size_t rank = source.shape.rank();
  if (rank < 2) return std::nullopt;
  const std::size_t shift = leading ? 1 : 0;
  tensor::TensorShape shape;
  if (leading) shape.dims.push_back(*leading);
  shape.dims.insert(shape.dims.end(), source.shape.dims.begin(), source.shape.dims.end() - 1);
  if (trailing) shape.dims.push_back(*trailing);
  // Each row stays on the tiles of the source rows; the last source axis has
  // no counterpart, so the workspace is replicated across its partitions.
  const auto tiling = tensor::resolved::project_tiling(source, [&](std::size_t axis) -> std::optional<std::size_t> {
    // A leading axis moves each row axis up by one, so the tiling must use the same shift as the
    // shape built above.
    if (axis + 1 < rank) return axis + shift;
    return std::nullopt;
  });
  if (!tiling) return std::nullopt;
  // Row-major order is what `accepts` demands; the memory class is taken over from the source.
  tensor::Layout layout{ElementOrder::row_major(), *tiling, source.format.layout.memory_class};
  return tensor::TensorType{std::move(shape), tensor::TensorFormat{precision, std::move(layout)}};
}

void debug_write(std::string& out, const RowWorkspace& workspace) {
  support::DebugStruct(out, "RowWorkspace")
      .field("leading", workspace.leading)
      .field("trailing", workspace.trailing)
      .field("precision", workspace.precision)
      .finish();
}

std::optional<std::vector<tensor::TensorType>> softmax_workspaces(const tensor::TensorType& source,
                                                                 std::span<const RowWorkspace> workspaces) {
  std::vector<tensor::TensorType> out;
  out.reserve(workspaces.size());
  for (const RowWorkspace& workspace : workspaces) {
    auto type = workspace.tensor(source);
    if (!type) return std::nullopt;
    out.push_back(std::move(*type));
  }
  return out;
}

// Expects query, key and value as batch axes, then rows, then columns, with equal batch axes.
// Query 2 x 8 x 10 x 64, key 2 x 8 x 20 x 64 and value 2 x 8 x 20 x 32 give batch 16, 10 query
// rows, 20 key rows, head 64 and value width 32.
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const KernelRun& run) {
  const auto* spec = run.metadata ? run.spec().get_if<Spec::FlashAttention>() : nullptr;
  if (!spec || spec->options.causal || spec->accumulate != AccumulationPrecision::F32 || run.inputs.size() != 3) {
    return std::unexpected(mismatch());
  }
  const low::ShardView& query = run.inputs[0];
  const low::ShardView& key = run.inputs[1];
  const low::ShardView& value = run.inputs[2];
  const std::size_t rank = query.extents.size();
  // Rank 2 is the least for which `rank - 2` below does not wrap, and equal ranks let one axis
  // index serve all three views.
  if (rank < 2 || key.extents.size() != rank || value.extents.size() != rank) return std::unexpected(mismatch());
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    if (width(key, axis) != width(query, axis) || width(value, axis) != width(query, axis)) {
      return std::unexpected(mismatch());
    }
  }
  const std::uint32_t head = width(query, rank - 1);
  if (width(key, rank - 1) != head || width(key, rank - 2) != width(value, rank - 2)) {
    return std::unexpected(mismatch());
  }
  const auto batch = element_count(std::span(query.extents).first(rank - 2));
  if (!batch) return std::unexpected(batch.error());
  const graph::AttentionScale& scale = spec->options.scale;
  // The scale is passed as the bit pattern of a float. Without explicit bits it is 1 / sqrt(head),
  // so a head width of 64 gives 0.125, or 0x3E000000.
  const std::uint32_t scale_bits = scale.kind() == graph::AttentionScale::Kind::ValueBits
                                       ? scale.bits()
                                       : std::bit_cast<std::uint32_t>(1.0f / std::sqrt(static_cast<float>(head)));
  return AttentionKernelShape{*batch, width(query, rank - 2), width(key, rank - 2), head, width(value, rank - 1),
                              scale_bits};
}

// The spec is part of the metadata, so a run without metadata is turned away before `spec()` is
// read. A spec of another kernel family is a mismatch.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  if (!run.metadata) return std::unexpected(mismatch());
  const Spec& spec = run.spec();
  if (spec.is<Spec::FlashAttention>()) return flash_attention(run);
  if (const auto* s = spec.get_if<Spec::AttentionSoftmax>()) return softmax(run, *s);
  if (const auto* m = spec.get_if<Spec::AttentionMerge>()) return merge(run, *m);
  return std::unexpected(mismatch());
}

}  // namespace zaz_ozazoda::kernel::attention
