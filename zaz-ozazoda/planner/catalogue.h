#pragma once
// The operator catalogue: the plans the planner may try for an active tile
// count (a number of tiles an operation may be spread over), with the
// placeholder for the parallel-reduction GEMM plans. Pure functions.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::catalogue {

namespace policy {
// The plan's formats are used as listed.
struct Concrete {
  bool operator==(const Concrete&) const = default;
};
// The plan gets a row-major layout of the actual result, split in row and column parts.
struct RowMajorGrid {
  bool operator==(const RowMajorGrid&) const = default;
};
// The same with row parts only.
struct RowMajorRows {
  bool operator==(const RowMajorRows&) const = default;
};
// The plan takes the actual layout of operand `operand` for that input and the result.
struct PreserveInputLayout {
  std::uint16_t operand = 0;
  bool operator==(const PreserveInputLayout&) const = default;
};
}  // namespace policy

struct OperatorFormatPolicy
    : plan::PlanVariant<OperatorFormatPolicy, policy::Concrete, policy::RowMajorGrid, policy::RowMajorRows,
                        policy::PreserveInputLayout> {
  using PlanVariant::PlanVariant;
  using Concrete = policy::Concrete;
  using RowMajorGrid = policy::RowMajorGrid;
  using RowMajorRows = policy::RowMajorRows;
  using PreserveInputLayout = policy::PreserveInputLayout;
  bool operator==(const OperatorFormatPolicy&) const = default;
};

struct ConcreteOperatorCandidate {
  plan::OperatorPlan plan;
  OperatorFormatPolicy format_policy;
  bool operator==(const ConcreteOperatorCandidate&) const = default;
};

// Stands for the parallel-reduction GEMM plans of one tile count and precision.
struct ParallelGemm {
  std::uint16_t tile_count = 0;
  tensor::Precision multiply = tensor::Precision::f16();
  graph::GemmOptions options;
  kernel::AccumulationPrecision accumulate = kernel::AccumulationPrecision::F16;
  bool operator==(const ParallelGemm&) const = default;
};

struct OperatorCandidate : plan::PlanVariant<OperatorCandidate, ConcreteOperatorCandidate, ParallelGemm> {
  using PlanVariant::PlanVariant;
  using Concrete = ConcreteOperatorCandidate;
  bool operator==(const OperatorCandidate&) const = default;
};

// How the weight of an AMP-grid GEMM is placed: its rows (the inner
// dimension) split into `weight_row_parts`, in interleaved or standard memory.
struct AmpWeightPlacement {
  std::uint16_t weight_row_parts = 1;
  bool weight_interleaved = false;
  bool operator==(const AmpWeightPlacement&) const = default;
};

// The tile count, then every smaller power of two down to 1 (0 gives [0]).
std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t tile_count);
// Further counts suggested by the shapes: for each dimension d in 2..=T, the
// largest multiple of d not above T, kept when at least ceil(T / 2) and below
// T; descending, without repeats.
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          std::span<const tensor::TensorShape> shapes);
// Every candidate for every kind of operation at one tile count, in catalogue order.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count);

// A blocked-GEMM plan: both operands in the multiply precision, the operand
// selected by the orientation arriving as dispatch slices. Stops the process
// for a family other than `Gemm` or a dispatch other than `BlockedGemm`.
plan::OperatorPlan gemm_plan(const plan::OperatorFamily& family, const tensor::Layout& left,
                             const tensor::Layout& right, const tensor::Layout& result,
                             const plan::OperatorDispatch& dispatch);
ConcreteOperatorCandidate pointwise_operator_candidate(const plan::OperatorFamily& family,
                                                       std::span<const tensor::TensorFormat> inputs,
                                                       const tensor::TensorFormat& output);
ConcreteOperatorCandidate format_preserving_unary_candidate(const plan::OperatorFamily& family,
                                                            const tensor::TensorFormat& format);
// R x C = T tiles: R row tiles, C column tiles.
ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(tensor::Precision precision, std::uint32_t inner_block,
                                                           std::uint16_t output_column_block, std::uint16_t tile_count,
                                                           std::uint16_t row_tiles, std::uint16_t column_tiles,
                                                           AmpWeightPlacement placement);

void debug_write(std::string& out, const OperatorFormatPolicy& v);
void debug_write(std::string& out, const OperatorCandidate& v);

}  // namespace zaz_ozazoda::planner::catalogue
