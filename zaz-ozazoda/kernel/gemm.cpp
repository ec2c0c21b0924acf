/*
 * Turns a GEMM run into the compiled variant it needs plus its run-time arguments. The call
 * builder first checks the spec and the operand counts, then handles the precision, and finally
 * asks for the row count, which is read from the output view and its element order. A refusal at
 * any step is returned as an error and no call is built.
 */
#include "zaz-ozazoda/kernel/gemm.h"

#include <vector>

#include "support/arith.h"

namespace zaz_ozazoda::kernel::gemm {

namespace {

using tensor::AmpOrder;
using tensor::ElementOrder;

// How many axes from the end the column axis of a GEMM output lies.
std::size_t column_axis_from_end(const ElementOrder& order) {
  switch (order.kind()) {
    case ElementOrder::Kind::RowMajor: return 1;
    case ElementOrder::Kind::BlockMajor:
      return order.block_major_order()->kind == tensor::BlockMajorOrder::Kind::Matrix ? 2 : 1;
    case ElementOrder::Kind::Amp: {
      const AmpOrder amp = *order.amp_order();
      return amp == AmpOrder::TransposedLeft || amp == AmpOrder::TransposedOutput ? 2 : 1;
    }
  }
  return 1;
}

}  // namespace

std::expected<std::uint32_t, KernelAbiError> gemm_rows(const KernelRun& run) {
  // These checks must come first, since the output and its access are read right after.
  if (run.outputs.empty() || !run.metadata || run.metadata->requirements.outputs.empty()) {
    return std::unexpected(KernelAbiError::requirement_mismatch());
  }
  const auto& extents = run.outputs.front().extents;
  const std::size_t c = column_axis_from_end(run.output_access(0).order());
  // Without this test the subtraction below would wrap for a view with too few axes.
  if (extents.size() < c) return std::unexpected(KernelAbiError::missing_gemm_rows());
  const std::size_t column_axis = extents.size() - c;
  std::uint32_t rows = 1;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i == column_axis) continue;
    // Overflow of the 32-bit product is reported like a missing row axis. Stored extents {4, 8,
    // 16} with the column axis second from the end give 4 * 16 = 64 rows; a view with just the
    // column axis gives 1.
    if (support::mul_overflows(rows, extents[i].stored_extent(), rows)) {
      return std::unexpected(KernelAbiError::missing_gemm_rows());
    }
  }
  if (rows == 0) return std::unexpected(KernelAbiError::missing_gemm_rows());
  return rows;
}

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  // The spec is null both for a run without metadata and for one of another kernel family.
  const auto* spec = run.metadata ? run.spec().get_if<TileKernelSpec::Gemm>() : nullptr;
  if (!spec) return std::unexpected(KernelAbiError::requirement_mismatch());
  if (auto counts = check_operands(run, 2, 1); !counts) return std::unexpected(counts.error());

  using Kind = tensor::Precision::Kind;
  const Kind multiply = spec->multiply.kind();
  if (multiply == Kind::F32 && spec->weights == GemmWeightLoad::Interleaved) {
    return std::unexpected(KernelAbiError::requirement_mismatch());
  }
  std::vector<std::uint32_t> arguments;
  tensor::Precision recorded = spec->multiply;
  if (multiply == Kind::F8F143) {
    if (spec->accumulate != AccumulationPrecision::F16 || run.output_access(0).precision() != tensor::Precision::f16()) {
      return std::unexpected(KernelAbiError::requirement_mismatch());
    }
    // The limits apply to the doubled value: an exponent of -16 gives -32 and passes, 16 gives 32
    // and is refused.
    const std::int32_t hardware = 2 * std::int32_t{spec->multiply.scale_exponent()};
    if (hardware < -32 || hardware > 31) return std::unexpected(KernelAbiError::fp8_scale(hardware));
    arguments.push_back(static_cast<std::uint32_t>(hardware));
    // The scale travels as an argument, so it is cleared from the recorded precision. Runs that
    // differ only in scale then name the same implementation and fall into one inventory group.
    recorded = tensor::Precision::f8f143(0);
  }
  const auto rows = gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());
  // Zero stands for an output order without a row group.
  const std::uint32_t group = run.output_access(0).order().gemm_output_group().value_or(0);
  return KernelCall{std::move(arguments),
                    {KernelImplementation::Gemm{recorded, spec->weights, spec->inner_block, spec->output_columns,
                                                spec->mode, *rows, group}}};
}

}  // namespace zaz_ozazoda::kernel::gemm
