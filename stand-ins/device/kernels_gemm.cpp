#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"

namespace stand_ins::device::kernels {

namespace {

// A matrix product: left in the AMP left order (rows x inner), right in the
// AMP transposed-right order (columns x inner; the block-major weights of
// one row block store the same bytes), output in one column group of the
// packed order or else in the AMP left (F16) or output (F32) order.
RoutineOutcome gemm(SimulatedTile& tile, const sdk::DecodedRoutine& routine, const Defines& defines) {
  Outcome out{tile};
  const std::string& name = routine.body.name;
  const auto small = number(defines, "GEMM_SMALL_ROWS"), large = number(defines, "GEMM_LARGE_ROWS");
  const auto columns = number(defines, "GEMM_OUTPUT_COLUMNS"), inner = number(defines, "GEMM_INNER_BLOCK_DIMENSION");
  const auto group = number(defines, "GEMM_OUTPUT_GROUP").value_or(0);
  const auto entry = [&](std::string_view key) {
    const auto it = defines.find(key);
    return it != defines.end() && it->second == name;
  };
  const bool initialize = entry("GEMM_INIT_SMALL_SYMBOL") || entry("GEMM_INIT_LARGE_SYMBOL");
  const bool is_small = entry("GEMM_INIT_SMALL_SYMBOL") || entry("GEMM_ACCUMULATE_SMALL_SYMBOL");
  if (!small || !large || !columns || !inner || (!initialize && !entry("GEMM_ACCUMULATE_SMALL_SYMBOL") &&
                                                 !entry("GEMM_ACCUMULATE_LARGE_SYMBOL"))) {
    return out.stop(kExceptionInvalidInstruction);
  }
  const std::uint32_t rows = is_small ? *small : *large, n = *columns, k = *inner;
  const bool fp8 = defines.contains("GEMM_NATIVE_FP8"), f32 = name.starts_with("gemm_f32");
  const bool interleaved = defines.contains("GEMM_INTERLEAVED_WEIGHTS");
  const ElementType multiply = fp8 ? f143(0) : f32 ? kF32 : kF16;
  const ElementType result = f32 ? kF32 : kF16;
  std::int32_t hardware_scale = 0;
  if (fp8) {
    hardware_scale = static_cast<std::int32_t>(reg(tile, 5));
    if (hardware_scale < -32 || hardware_scale > 31) return out.bad_operand();
  }
  if (rows == 0 || n == 0 || k == 0 || (group != 0 && (f32 || n > group || rows % 16 != 0))) {
    return out.bad_operand();
  }

  auto left = Operand::at(tile, reg(tile, 3), multiply, kAmpLeft, {rows, k});
  auto right = Operand::at(tile, reg(tile, 4), multiply, kAmpTransposedRight, {n, k});
  // A packed output groups the product's columns: the call's columns lie in
  // one group, its pointer is their first column in the first row, and each
  // block of 16 rows holds the whole group, so the call addresses all its rows
  // with the group's width whatever part of the group it writes. Without a
  // group the F16 product is stored in the AMP left order (the order of the
  // left operand of a following product) and the F32 one in the AMP output
  // order.
  const Arrangement stored = group != 0 ? Arrangement{Order::BlockTransposedMatrix, group, 16}
                             : f32      ? Arrangement{Order::AmpOutput, 0, 0}
                                        : kAmpLeft;
  auto output = Operand::at(tile, reg(tile, 2), result, stored, {rows, group != 0 ? group : n});
  if (!left || !right || !output) return out.bad_address();

  // Decoded once: the product reads every left element once per output
  // column and every right element once per row, and whole-chip workloads
  // run billions of these reads.
  const Operand::Decoded a = left->decode_matrix(rows, k);
  const Operand::Decoded b = right->decode_matrix(n, k);
  // Every output element sums its products in inner order, as the card
  // does; the columns of a row are summed side by side (right transposed to
  // inner x columns), which vectorises without changing any element's sum.
  std::vector<float> right_by_inner(std::size_t{k} * n);
  for (std::uint32_t c = 0; c < n; ++c) {
    for (std::uint32_t i = 0; i < k; ++i) right_by_inner[std::size_t{i} * n + c] = b.values[std::size_t{c} * k + i];
  }
  std::vector<float> sums(n);
  for (std::uint32_t m = 0; m < rows; ++m) {
    const float* a_row = a.values.data() + std::size_t{m} * k;
    row_products(a_row, right_by_inner.data(), k, n, sums.data());
    for (std::uint32_t c = 0; c < n; ++c) {
      float sum = sums[c];
      if (const std::uint64_t unwritten = std::uint64_t{a.row_unwritten[m]} + b.row_unwritten[c]; unwritten != 0) {
        // The first unwritten read of this output element, left before right.
        std::uint32_t first = 0;
        for (std::uint32_t i = 0; i < k; ++i) {
          const std::size_t ai = std::size_t{m} * k + i, bi = std::size_t{c} * k + i;
          if (a.unwritten[ai] != 0 || b.unwritten[bi] != 0) {
            first = a.unwritten[ai] != 0 ? a.addresses[ai] : b.addresses[bi];
            break;
          }
        }
        left->count_reads(unwritten, first);
      }
      if (fp8) sum = std::ldexp(sum, hardware_scale);
      output->set({m, c}, initialize ? sum : output->get({m, c}) + sum);
    }
  }
  output->write_back(tile);
  tile.kernel_flops += 2 * std::uint64_t{rows} * n * k;
  return out.done(cycles::gemm(multiply.number, group != 0, rows, k, n, interleaved));
}

// The four entries of one row chunk (initialising or accumulating, the small
// or the large row count) share a handler, which tells them apart by the
// symbol defines; the job of a dispatch or worker object defines none of them.
constexpr KernelEntry kGemmKernels[] = {
    {"gemm_*", "GEMM_INIT_SMALL_SYMBOL", gemm},
};

}  // namespace

std::span<const KernelEntry> gemm_kernels() { return kGemmKernels; }

}  // namespace stand_ins::device::kernels
