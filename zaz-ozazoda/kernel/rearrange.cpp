/*
 * Turns a rearrangement run into a kernel call, with row-major required on one side of the
 * conversion and the other side picking the kernel. A row-major source leads to a lookup of the
 * order to write, a row-major destination to a lookup of the order to read. The matrix size then
 * goes into the call twice: as argument words, and in the implementation description that tells
 * the variants apart.
 */
#include "zaz-ozazoda/kernel/rearrange.h"

#include <cstdint>
#include <optional>

namespace zaz_ozazoda::kernel::rearrange {

namespace {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;

KernelAbiError mismatch() { return KernelAbiError::requirement_mismatch(); }

// The logical and stored widths of a view's last two axes.
struct MatrixExtent {
  std::uint32_t rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t physical_columns = 0;
};

std::optional<MatrixExtent> matrix_extent(const low::ShardView& view) {
  const std::size_t rank = view.extents.size();
  // Rows and columns are the last two axes, so a view of lower rank has no matrix to describe.
  if (rank < 2) return std::nullopt;
  const tensor::ShardExtent& rows = view.extents[rank - 2];
  const tensor::ShardExtent& columns = view.extents[rank - 1];
  return MatrixExtent{rows.logical_extent(), rows.stored_extent(), columns.logical_extent(), columns.stored_extent()};
}

// The target of a rearrangement from row-major with its argument code.
std::optional<std::pair<RearrangeTarget, std::uint32_t>> target_of(const ElementOrder& to) {
  // Only the plain matrix kind of block order can be written, whereas source_of accepts a block
  // order of whatever kind and passes it on whole.
  if (const auto block = to.block_major_order(); block && block->kind == BlockMajorOrder::Kind::Matrix) {
    return std::pair{RearrangeTarget{RearrangeTarget::BlockMajor{block->row_block, block->column_block}}, 2u};
  }
  if (to.amp_order() == AmpOrder::Left) return std::pair{RearrangeTarget{RearrangeTarget::AmpLeft{}}, 0u};
  if (to.amp_order() == AmpOrder::TransposedRight) {
    return std::pair{RearrangeTarget{RearrangeTarget::AmpTransposedRight{}}, 1u};
  }
  return std::nullopt;
}

std::optional<UnpackSource> source_of(const ElementOrder& from) {
  if (const auto block = from.block_major_order()) return UnpackSource{UnpackSource::BlockMajor{*block}};
  if (from.amp_order() == AmpOrder::Output) return UnpackSource{UnpackSource::AmpOutput{}};
  if (from.amp_order() == AmpOrder::TransposedLeft) return UnpackSource{UnpackSource::AmpTransposedLeft{}};
  return std::nullopt;
}

}  // namespace

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  const auto* spec = run.metadata ? run.spec().get_if<TileKernelSpec::Rearrange>() : nullptr;
  if (!spec) return std::unexpected(mismatch());
  if (auto counts = check_operands(run, 1, 1); !counts) return std::unexpected(counts.error());
  if (run.output_access(0).precision() != tensor::Precision::f16()) {
    return std::unexpected(KernelAbiError::unavailable(run.spec()));
  }
  const ElementOrder& from = spec->from.order;
  const ElementOrder& to = spec->to.order;
  const bool from_row_major = from == ElementOrder::row_major();
  const bool to_row_major = to == ElementOrder::row_major();
  const auto target = from_row_major ? target_of(to) : std::nullopt;
  const auto source = to_row_major ? source_of(from) : std::nullopt;
  // If neither side is row-major, both lookups were skipped and there is no kernel to name.
  if (!target && !source) return std::unexpected(KernelAbiError::unavailable(run.spec()));

  const auto out = matrix_extent(run.outputs.front());
  if (!out) return std::unexpected(mismatch());
  const auto matrices = binding::matrix_count(run);
  if (!matrices) return std::unexpected(matrices.error());

  if (target) {
    const auto& [kind, code] = *target;
    // Only the AMP-left kernel needs to know how many of 64 stored rows are
    // real; the others share one variant for every short row count.
    const bool shared_rows = !std::holds_alternative<RearrangeTarget::AmpLeft>(kind.kind) &&
                             out->physical_rows == 64 && out->rows < 64;
    return KernelCall{
        {out->rows, out->physical_rows, code, out->columns, out->physical_columns, *matrices},
        KernelImplementation{KernelImplementation::Rearrange{kind, shared_rows ? 0u : out->rows, out->physical_rows,
                                                             out->columns, out->physical_columns}}};
  }
  // The argument words describe the row-major output, but the variant is keyed by the extents of
  // the blocked or AMP input.
  const auto in = matrix_extent(run.inputs.front());
  if (!in) return std::unexpected(mismatch());
  return KernelCall{{*matrices, out->rows, out->physical_rows, out->columns, out->physical_columns},
                    KernelImplementation{KernelImplementation::Unpack{*source, in->rows, in->physical_rows,
                                                                      in->columns, in->physical_columns}}};
}

}  // namespace zaz_ozazoda::kernel::rearrange
