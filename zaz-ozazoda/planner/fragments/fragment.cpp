/*
 * Turns an operator plan into a standalone program. build_fragment loads the operand types into a
 * FragmentBuilder, lets the plan's dispatch choose the function that appends copies and
 * computations, and then fills in the yield, the tile count and the estimates. Pointwise, layer
 * norm and view programs are written here, while matrix products and attention are appended by
 * their own namespaces through the same builder. A function that returns nothing makes the whole
 * fragment null, and the partly grown program is dropped with the builder.
 */
#include "zaz-ozazoda/planner/fragments/fragment.h"

#include <algorithm>

#include "zaz-ozazoda/planner/attention.h"
#include "zaz-ozazoda/planner/fragments/builder.h"
#include "zaz-ozazoda/planner/gemm.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::planner::fragments {

namespace {

using mid::LocalSite;
using mid::MidValueId;
using tensor::TensorAxis;
using tensor::TensorType;

mid::OperandIndexing elementwise() { return mid::OperandIndexing(mid::OperandIndexing::Elementwise{0}); }
mid::OperandIndexing local() { return mid::OperandIndexing(mid::OperandIndexing::Local{}); }

// Brings every operand to the tiling the result implies, runs one kernel and casts its output if
// needed. Flash attention skips the retiling: each target is then the operand's own type, so
// materialize adds no copy, and the kernel indexes its operands as local data.
std::optional<MidValueId> pointwise(FragmentBuilder& b, const plan::OperatorPlan& plan,
                                    const kernel::TileKernelSpec& spec, const TensorType& result) {
  const bool flash = spec.is<kernel::TileKernelSpec::FlashAttention>();
  std::vector<MidValueId> values;
  for (std::size_t i = 0; i < b.operand_count(); ++i) {
    const MidValueId operand(static_cast<std::uint32_t>(i));
    TensorType target = b.type(operand);
    if (!flash) {
      auto tiling = tensor::resolved::broadcast_operand_tiling(target.shape, result);
      if (!tiling) return std::nullopt;
      target.format.layout.tiling = std::move(*tiling);
    }
    values.push_back(b.materialize(LocalSite::from("operand").at(static_cast<std::uint32_t>(i)), operand, target));
  }
  std::optional<MidValueId> alias;
  if (const auto* m = plan.requirements.output_aliasing.get_if<plan::aliasing::MayAliasInputs>()) {
    // The first listed operand whose type after materializing equals the result lends its storage.
    // The index check skips operands that the plan lists but the operation does not have.
    for (std::uint16_t i : m->operands) {
      if (i < values.size() && b.type(values[i]) == result) {
        alias = values[i];
        break;
      }
    }
  }
  TensorType kernel_result = result;
  // Flash attention computes in f32, and the cast at the end brings it to the result's precision.
  // For other kernels the precision already matches and that cast adds nothing.
  if (flash) kernel_result.format.precision = tensor::Precision::f32();
  std::vector<mid::OperandIndexing> indexing(values.size(), flash ? local() : elementwise());
  const MidValueId computed =
      b.kernel(LocalSite::from("compute"), std::move(values), std::move(kernel_result), spec, alias, std::move(indexing));
  return b.cast(LocalSite::from("output.cast"), computed, result.format.precision);
}

// Works in two kernels: the first takes statistics of operand 0 for each part of a row, a copy
// brings the statistics of all parts together, and the second applies them using operands 1 and 2.
std::optional<MidValueId> layernorm(FragmentBuilder& b, std::uint16_t parts, const TensorType& result) {
  // A saved plan may name a layer norm over fewer operands than it needs.
  if (b.operand_count() < 3) return std::nullopt;
  const std::size_t rank = result.shape.rank();
  // Each part must hold a multiple of 4 elements: with 4 parts a last axis of 64 passes, while 40
  // fails because 40 % 16 is 8. Testing parts and rank first keeps the modulo from dividing by
  // zero and back() from reading an empty shape.
  if (parts < 2 || rank == 0 || result.shape.dims.back() % (4u * parts) != 0) return std::nullopt;
  std::vector<MidValueId> operands;
  for (std::uint32_t i = 0; i < 3; ++i) {
    TensorType target = b.type(MidValueId(i));
    auto tiling = tensor::resolved::broadcast_operand_tiling(target.shape, result);
    if (!tiling) return std::nullopt;
    target.format.layout.tiling = std::move(*tiling);
    operands.push_back(b.materialize(LocalSite::from("operand").at(i), MidValueId(i), target));
  }

  // Two statistics per part of each row.
  TensorType moments = result;
  // A result of [8, 64] with 4 parts gives moments of [8, 4, 2].
  moments.shape.dims.back() = parts;
  moments.shape.dims.push_back(2);
  moments.format.precision = tensor::Precision::f32();
  for (auto& a : moments.format.layout.tiling.axes) {
    // Axes are resolved against the old rank and pinned from the start. An entry counted from the
    // end would name a different axis now that a trailing one has been added.
    const auto index = a.axis.resolve(rank);
    if (!index) return std::nullopt;
    a.axis = TensorAxis::from_start(static_cast<std::uint16_t>(*index));
    if (*index == rank - 1) a.block_size = 1;
  }
  const MidValueId partial =
      b.kernel(LocalSite::from("moments"), {operands[0]}, moments, kernel::TileKernelSpec::LayerNormMoments{},
               std::nullopt, {local()});

  TensorType complete = moments;
  // Removing the split of the parts axis gives each tile the statistics of all parts. The replica
  // count grows by the same factor to make up for the lost partitions: 1 replica and 4 parts
  // become 4 replicas. The filter finds the axis only because the loop above rewrote the entries
  // to count from the start.
  complete.format.layout.tiling.axes = layernorm_axis_filter(std::move(complete.format.layout.tiling.axes), rank);
  const std::uint32_t replicas = std::uint32_t{complete.format.layout.tiling.replicas} * parts;
  if (replicas > 0xffff) return std::nullopt;
  complete.format.layout.tiling.replicas = static_cast<std::uint16_t>(replicas);
  const MidValueId whole = b.materialize("moments.complete", partial, complete, {}, true);
  return b.kernel(LocalSite::from("apply"), {operands[0], operands[1], operands[2], whole}, result,
                  kernel::TileKernelSpec::LayerNormApply{parts}, std::nullopt,
                  {elementwise(), elementwise(), elementwise(), local()});
}

// Expresses a view or a slice as one copy. A slice of a rank 3 operand on axis 1 starting at 5
// gets offsets {0, 5, 0}; a view passes its own mapping on.
std::optional<MidValueId> view(FragmentBuilder& b, const plan::OperatorPlan& plan, const TensorType& result) {
  // A saved plan may name a view or slice without its operand.
  if (b.operand_count() < 1) return std::nullopt;
  mid::CoordinateMapping mapping;
  if (const auto* v = plan.family.get_if<plan::family::View>()) {
    mapping.view = v->view;
  } else if (const auto* s = plan.family.get_if<plan::family::Slice>()) {
    const std::size_t rank = b.type(MidValueId(0)).shape.rank();
    if (s->slice.axis >= rank) return std::nullopt;
    mapping.offsets.assign(rank, 0);
    mapping.offsets[s->slice.axis] = s->slice.start;
  } else {
    return std::nullopt;
  }
  mid::MidOperationKind::Copy copy;
  copy.mapping = std::move(mapping);
  copy.reuse_local = false;
  return b.emit(LocalSite::from("view"), {MidValueId(0)}, {result}, std::move(copy)).front();
}

}  // namespace

std::vector<tensor::AxisTiling> layernorm_axis_filter(std::vector<tensor::AxisTiling> axes, std::size_t rank) {
  // Returning early keeps rank - 1 from wrapping. Entries counted from the end are kept even if
  // they name the last axis, so callers have to pin axes from the start first.
  if (rank == 0) return axes;
  std::erase_if(axes, [&](const tensor::AxisTiling& a) {
    return a.axis.kind() == TensorAxis::Kind::FromStart && a.axis.index() == rank - 1;
  });
  return axes;
}

Fragment build_fragment(const plan::OperatorPlan& plan, std::span<const TensorType> operands,
                        const TensorType& result) {
  FragmentBuilder b(operands);
  const std::optional<MidValueId> r = std::visit(
      [&](const auto& d) -> std::optional<MidValueId> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, plan::dispatch::LayerNorm>) {
          return layernorm(b, d.parts, result);
        } else if constexpr (std::is_same_v<D, plan::dispatch::Pointwise>) {
          return pointwise(b, plan, d.kernel, result);
        } else if constexpr (std::is_same_v<D, plan::dispatch::BlockedGemm>) {
          return gemm::blocked_gemm(b, plan, result);
        } else if constexpr (std::is_same_v<D, plan::dispatch::Attention>) {
          return attention::attention(b, result, d);
        } else {
          // Takes every remaining dispatch. view then looks at the plan's family and returns
          // nothing unless it is a view or a slice.
          return view(b, plan, result);
        }
      },
      plan.dispatch.value);
  if (!r) return nullptr;
  mid::MidProgram& program = b.program();
  program.yields = {*r};
  std::uint16_t tiles = 0;
  // The program spans as many tiles as its widest value.
  for (const auto& v : program.values) tiles = std::max(tiles, v.tensor_type.format.layout.tiling.tile_count);
  program.tile_count = tiles;
  // Runs after the yield and the tile count are set, so the estimates are made on the finished
  // program. A failure here also gives a null fragment.
  if (!program.refresh_estimates()) return nullptr;
  return std::make_shared<const mid::MidProgram>(std::move(program));
}

}  // namespace zaz_ozazoda::planner::fragments
