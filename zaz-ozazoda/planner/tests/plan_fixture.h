/*
 * Builds ready-made plans, layouts and graph operations so that a test can start from a complete
 * value and change only the part it studies. The layout helpers feed the formats, the formats
 * become storage requirements, and the plan builders join these with an operator family and a
 * dispatch. Each helper returns a fresh value, so editing one result leaves later ones untouched.
 */
#pragma once
// Small plans and layouts shared by the planner tests.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::planner::testing {

using plan::GemmDistribution;
using plan::GemmOrientation;
using plan::OperandRequirement;
using plan::OperatorDispatch;
using plan::OperatorFamily;
using plan::OperatorPlan;
using plan::OutputAliasing;
using plan::StorageRequirements;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::MemoryClass;
using tensor::Padding;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorFormat;
using tensor::TensorShape;
using tensor::TensorType;

inline AxisTiling rows_tiling(std::uint16_t n) {
  return AxisTiling{TensorAxis::from_end(2), n, 1, 1, 1, 1, Padding::Reject, std::nullopt};
}

// Rows over `tiles` tiles, row-major, standard memory.
inline Layout row_major(std::uint16_t tiles) {
  // The same count goes in as the tile total and as the row split, so the two agree: row_major(4)
  // has 4 tiles and rows cut by rows_tiling(4).
  return Layout{ElementOrder::row_major(), tensor::TensorTiling{tiles, 1, {rows_tiling(tiles)}},
                MemoryClass::Ipu21Standard};
}

inline TensorType type(std::vector<std::uint32_t> dims, Precision precision, Layout layout) {
  return TensorType{TensorShape{std::move(dims)}, TensorFormat{precision, std::move(layout)}};
}

inline OperatorPlan pointwise_plan(OperatorFamily family, kernel::TileKernelSpec kernel,
                                   std::vector<TensorFormat> inputs, TensorFormat output,
                                   OutputAliasing aliasing = plan::aliasing::Fresh{}) {
  StorageRequirements r;
  // One requirement is made per format in the order given, so requirement i belongs to input i; an
  // empty list leaves the plan without inputs.
  for (auto& f : inputs) r.inputs.push_back(OperandRequirement::make(f));
  r.output = OperandRequirement::make(output);
  r.output_aliasing = std::move(aliasing);
  return OperatorPlan{std::move(family), plan::dispatch::Pointwise{std::move(kernel)}, std::move(r)};
}

// A Normal F16 blocked GEMM over `tiles` tiles: left rows split, right
// columns split in blocks of 64, result rows split; inner blocks of 64.
inline OperatorPlan normal_gemm(std::uint16_t tiles, GemmDistribution distribution = plan::distribution::OutputStationary{}) {
  // The layouts and requirements depend on the tile count alone. Passing another distribution
  // changes only the dispatch, so two such plans with equal tiles differ in that one field.
  StorageRequirements r;
  // The left operand is spelled out field by field because it asks for DispatchSlices, while the
  // right one takes whatever make sets.
  r.inputs = {OperandRequirement{TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)},
                                 plan::LocalOperandStaging::Direct, plan::OperandMaterialization::DispatchSlices},
              OperandRequirement::make(TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)})};
  r.output = OperandRequirement::make(
      TensorFormat{Precision::f16(), Layout::amp_left_result_grid(64, tiles, tiles, 1, false)});
  r.output_aliasing = plan::aliasing::Fresh{};
  return OperatorPlan{plan::family::Gemm{{}, Precision::f16(), kernel::AccumulationPrecision::F16},
                      plan::dispatch::BlockedGemm{64, 64, GemmOrientation::Normal, std::move(distribution)},
                      std::move(r)};
}

// Graph operation `id` of `kind` reading `inputs` and writing `result`.
inline graph::Operation op(std::uint32_t id, std::vector<std::uint32_t> inputs, std::uint32_t result,
                           graph::OperationKind kind) {
  graph::Operation o;
  o.id = graph::OperationId(id);
  // Input order and repeats are kept: inputs {1, 1} give two entries for value 1.
  for (auto i : inputs) o.inputs.push_back(graph::ValueId(i));
  o.results = {graph::ValueId(result)};
  o.kind = std::move(kind);
  return o;
}

}  // namespace zaz_ozazoda::planner::testing
