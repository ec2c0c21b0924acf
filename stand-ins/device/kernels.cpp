#include "stand-ins/device/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"
#include "support/log.h"

namespace stand_ins::device {

namespace kernels {
namespace {

std::optional<RoutineOutcome> run_named_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  const std::string_view name = routine.body.name;
  auto defines = defines_of(routine.body);
  add_codelet_defines(tile, routine, defines);

  if (name.starts_with("gemm_") && defines.contains("GEMM_INIT_SMALL_SYMBOL")) return gemm(tile, routine, defines);

  if (name == "gelu_tanh_approx_f16" && !defines.contains("GELU_WITH_BIAS")) {
    return gelu_f16(tile, routine, defines);
  }
  if (name == "bias_gelu_f16") {
    return bias_gelu_f16(tile, routine, defines);
  }
  if (name == "layer_norm_f16" || name == "add_layer_norm_f16") {
    return layer_norm(tile, routine, defines);
  }
  if (name.starts_with("flash_attention_online_f16_")) return flash_attention(tile, defines);
  if (name.starts_with("attention_softmax_") && defines.contains("ATTENTION_SOFTMAX_SYMBOL")) {
    return attention_softmax(tile, defines);
  }
  if (name.starts_with("attention_merge_") && defines.contains("ATTENTION_MERGE_SYMBOL")) {
    return attention_merge(tile, defines);
  }
  if (name == "gelu_f8" || name == "bias_gelu_f8" || name == "layer_norm_f8") {
    return f8_rows(tile, routine, defines);
  }
  if (name == "layer_norm_moments" || name == "add_layer_norm_moments") {
    return layer_norm_moments(tile, routine, defines);
  }
  if (name == "layer_norm_apply") {
    return layer_norm_apply(tile, routine, defines);
  }
  if (name == "reduce_sum_f16" || name == "reduce_sum_f32") {
    return reduce_sum(tile, routine, defines);
  }
  if (name == "add_f16") {
    return add_f16(tile, routine, defines);
  }
  if (name == "cast_f32_f16") {
    return cast_f32_f16(tile, routine, defines);
  }
  if (name == "cast_f8_f8" || name == "cast_f8_f16" || name == "cast_f8_f32" || name == "cast_f16_f8" ||
      name == "cast_f32_f8") {
    return cast_f8(tile, routine, defines);
  }
  if (name.starts_with("rearrange_row_major_to_amp_f16_")) {
    return rearrange(tile, routine, defines);
  }
  if (name.starts_with("unpack_amp_to_row_major_f16_")) {
    return unpack(tile, routine, defines);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace kernels

std::optional<RoutineOutcome> run_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  const std::uint64_t before = tile.unwritten_reads.elements;
  auto outcome = kernels::run_named_kernel(tile, routine);
  if (tile.unwritten_reads.elements != before) {
    KORVEL_EVENT(Debug, "stand_ins::device", "kernel read unwritten tile memory", {"kernel", routine.body.name},
                 {"elements", tile.unwritten_reads.elements - before},
                 {"first_address", tile.unwritten_reads.first_address});
  }
  return outcome;
}

}  // namespace stand_ins::device
