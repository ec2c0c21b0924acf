#pragma once
// The operator plan: how one graph operation runs on the tiles. What it
// computes (`family`), how the work is spread and which kernel runs it
// (`dispatch`), and the storage every operand and the result must have
// (`requirements`). Plans are plain values: copied freely, compared field by
// field and hashed over their fields, since the catalogue removes duplicates
// by equality and the fragment cache keys on whole plans.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/graph/options.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/tensor/axis_factor_view.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::planner::plan {

// A closed set of alternatives held in `value`, in declaration order.
template <class Self, class... Cases>
struct PlanVariant {
  using Variant = std::variant<Cases...>;
  Variant value;

  PlanVariant() = default;
  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::derived_from<std::remove_cvref_t<V>, PlanVariant>)
  PlanVariant(V&& v) : value(std::forward<V>(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const PlanVariant&) const = default;
};

namespace family {
struct Gemm {
  graph::GemmOptions options;
  tensor::Precision multiply = tensor::Precision::f16();  // of the multiplied operands
  kernel::AccumulationPrecision accumulate = kernel::AccumulationPrecision::F16;
  bool operator==(const Gemm&) const = default;
};
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
struct LayerNorm {
  bool operator==(const LayerNorm&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};
// The operand seen through an axis-factor view (a reshape).
struct View {
  tensor::AxisFactorView view;
  bool operator==(const View&) const = default;
};
struct Slice {
  graph::AxisSlice slice;
  bool operator==(const Slice&) const = default;
};
struct FlashAttention {
  graph::AttentionOptions options;
  kernel::AccumulationPrecision accumulate = kernel::AccumulationPrecision::F32;
  bool operator==(const FlashAttention&) const = default;
};
}  // namespace family

// What is computed.
struct OperatorFamily
    : PlanVariant<OperatorFamily, family::Gemm, family::Gelu, family::LayerNorm, family::Add, family::View,
                  family::Slice, family::FlashAttention> {
  using PlanVariant::PlanVariant;
  using Gemm = family::Gemm;
  using Gelu = family::Gelu;
  using LayerNorm = family::LayerNorm;
  using Add = family::Add;
  using View = family::View;
  using Slice = family::Slice;
  using FlashAttention = family::FlashAttention;
  static constexpr std::array<std::string_view, 7> kNames{"Gemm", "Gelu",  "LayerNorm",     "Add",
                                                          "View", "Slice", "FlashAttention"};
  bool operator==(const OperatorFamily&) const = default;
};

// Which operand of a blocked GEMM is in AMP order and carries the dispatch
// slices: the left one (`Normal`) or the right one (`Swapped`).
enum class GemmOrientation : std::uint8_t { Normal, Swapped };

namespace distribution {
// The inner dimension is not split; each output block is computed whole.
struct OutputStationary {
  bool operator==(const OutputStationary&) const = default;
};
// The inner dimension is split into `inner_partitions` parts whose partial
// products over a row x column grid are reduced into the result.
struct ParallelReduction {
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t inner_partitions = 1;
  std::uint16_t result_row_partitions = 1;
  std::uint16_t result_column_partitions = 1;
  mid::ReductionStaging reduction_staging;
  bool operator==(const ParallelReduction&) const = default;
};
}  // namespace distribution

struct GemmDistribution
    : PlanVariant<GemmDistribution, distribution::OutputStationary, distribution::ParallelReduction> {
  using PlanVariant::PlanVariant;
  using OutputStationary = distribution::OutputStationary;
  using ParallelReduction = distribution::ParallelReduction;
  static constexpr std::array<std::string_view, 2> kNames{"OutputStationary", "ParallelReduction"};
  bool operator==(const GemmDistribution&) const = default;
};

// Tile parts of one attention product along its output rows, its output
// columns and its summed dimension.
struct ProductGrid {
  std::uint16_t rows = 1;
  std::uint16_t columns = 1;
  std::uint16_t inner = 1;
  bool operator==(const ProductGrid&) const = default;
};

namespace dispatch {
struct LayerNorm {
  std::uint16_t parts = 1;
  bool operator==(const LayerNorm&) const = default;
};
// Every tile runs `kernel` on its shard.
struct Pointwise {
  kernel::TileKernelSpec kernel;
  bool operator==(const Pointwise&) const = default;
};
struct BlockedGemm {
  std::uint32_t inner_block = 64;
  std::uint32_t output_column_block = 64;
  GemmOrientation orientation = GemmOrientation::Normal;
  GemmDistribution distribution;
  bool operator==(const BlockedGemm&) const = default;
};
// Flash attention (`materialized` false) or attention with both products
// materialized; an absent grid keeps the plan's shared row distribution.
struct Attention {
  // Power-of-two exponents: the query-key product's, then the probability-value product's.
  std::array<std::optional<std::int8_t>, 2> fp8_scales{};
  std::optional<ProductGrid> query_key;
  std::optional<ProductGrid> probability_value;
  bool materialized = false;
  std::uint32_t key_block_rows = 64;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  // The product grids lay the key and value out from where they arrive,
  // without first spreading them over a grid of their own to be repacked,
  // where a grid spreads them wider than that and on one row part (a scaled
  // value is still spread, to be cast before the product reads it).
  bool direct_operands = false;
  bool operator==(const Attention&) const = default;
};
// No kernel runs: the result is the operand seen through a view or slice.
struct View {
  bool operator==(const View&) const = default;
};
}  // namespace dispatch

struct OperatorDispatch : PlanVariant<OperatorDispatch, dispatch::LayerNorm, dispatch::Pointwise,
                                      dispatch::BlockedGemm, dispatch::Attention, dispatch::View> {
  using PlanVariant::PlanVariant;
  using LayerNorm = dispatch::LayerNorm;
  using Pointwise = dispatch::Pointwise;
  using BlockedGemm = dispatch::BlockedGemm;
  using Attention = dispatch::Attention;
  using View = dispatch::View;
  static constexpr std::array<std::string_view, 5> kNames{"LayerNorm", "Pointwise", "BlockedGemm", "Attention",
                                                          "View"};

  // The type of one partial product of a parallel-reduction blocked GEMM
  // producing `result`; a copy of `result` for every other dispatch.
  tensor::TensorType gemm_partial_tensor(const tensor::TensorType& result) const;

  bool operator==(const OperatorDispatch&) const = default;
};

// `MatchRemote` is only set on the weight operand of GEMM plans: the fragment
// then materializes it without reusing data already held on the tile.
enum class LocalOperandStaging : std::uint8_t { Direct, MatchRemote };
// `DispatchSlices` lets the operand arrive slice by slice as the dispatch reads it.
enum class OperandMaterialization : std::uint8_t { Complete, DispatchSlices };

struct OperandRequirement {
  tensor::TensorFormat format;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;

  // {format, Direct, Complete}.
  static OperandRequirement make(tensor::TensorFormat format) { return OperandRequirement{std::move(format)}; }

  bool operator==(const OperandRequirement&) const = default;
};

namespace aliasing {
struct Fresh {
  bool operator==(const Fresh&) const = default;
};
// The result may take over the storage of one of these operands.
struct MayAliasInputs {
  std::vector<std::uint16_t> operands;
  bool operator==(const MayAliasInputs&) const = default;
};
}  // namespace aliasing

struct OutputAliasing : PlanVariant<OutputAliasing, aliasing::Fresh, aliasing::MayAliasInputs> {
  using PlanVariant::PlanVariant;
  using Fresh = aliasing::Fresh;
  using MayAliasInputs = aliasing::MayAliasInputs;
  static constexpr std::array<std::string_view, 2> kNames{"Fresh", "MayAliasInputs"};
  bool operator==(const OutputAliasing&) const = default;
};

struct StorageRequirements {
  std::vector<OperandRequirement> inputs;  // one per operand, in operand order
  OperandRequirement output;
  OutputAliasing output_aliasing;

  bool operator==(const StorageRequirements&) const = default;
};

// Why `OperatorPlan::validate` refuses a plan.
enum class PlanRejection : std::uint8_t {
  InputCount,        // operand count differs from the requirements or the family's arity
  DispatchMismatch,  // the dispatch (or pointwise kernel) does not implement the family
  Geometry,          // a shape, block size, partition count or extent rule fails
  TileCount,         // operand and result tile counts disagree
  OutputLayout,      // the result layout does not resolve or leaves a tile an empty extent
  OperandOrder,      // wrong element order, or transposed product options
};

struct OperatorPlan {
  OperatorFamily family;  // "operator" in JSON
  OperatorDispatch dispatch;
  StorageRequirements requirements;

  // Operand i gets the shape of operands[i] and the format of input
  // requirement i (over the shorter list); the result gets the shape of
  // `result` and the output requirement's format. The given formats are not read.
  std::pair<std::vector<tensor::TensorType>, tensor::TensorType> tensor_types(
      std::span<const tensor::TensorType> operands, const tensor::TensorType& result) const;
  // Success, or the first rule the plan breaks for these types (meant for the
  // types `tensor_types` gives).
  std::expected<void, PlanRejection> validate(std::span<const tensor::TensorType> operands,
                                              const tensor::TensorType& result) const;
  // Whether the plan can run the operation with these operand types and this
  // result shape (the result's format is not read).
  bool supports(std::span<const tensor::TensorType> operands, const tensor::TensorType& result) const;

  bool operator==(const OperatorPlan&) const = default;
};

void debug_write(std::string& out, GemmOrientation v);
void debug_write(std::string& out, LocalOperandStaging v);
void debug_write(std::string& out, OperandMaterialization v);
void debug_write(std::string& out, PlanRejection v);
void debug_write(std::string& out, const ProductGrid& v);
void debug_write(std::string& out, const OperatorFamily& v);
void debug_write(std::string& out, const GemmDistribution& v);
void debug_write(std::string& out, const OperatorDispatch& v);
void debug_write(std::string& out, const OperandRequirement& v);
void debug_write(std::string& out, const OutputAliasing& v);
void debug_write(std::string& out, const StorageRequirements& v);
void debug_write(std::string& out, const OperatorPlan& v);

// Hashes over the fields (equal values hash equal).
std::size_t hash_value(const OperatorFamily& v);
std::size_t hash_value(const OperatorDispatch& v);
std::size_t hash_value(const OperandRequirement& v);
std::size_t hash_value(const StorageRequirements& v);
std::size_t hash_value(const OperatorPlan& v);

// The compact JSON text of a plan, keys in declaration order.
std::string to_json_text(const OperatorPlan& plan);

}  // namespace zaz_ozazoda::planner::plan

template <>
struct std::hash<zaz_ozazoda::planner::plan::OperatorPlan> {
  std::size_t operator()(const zaz_ozazoda::planner::plan::OperatorPlan& v) const noexcept {
    return zaz_ozazoda::planner::plan::hash_value(v);
  }
};
template <>
struct std::hash<zaz_ozazoda::planner::plan::OperatorFamily> {
  std::size_t operator()(const zaz_ozazoda::planner::plan::OperatorFamily& v) const noexcept {
    return zaz_ozazoda::planner::plan::hash_value(v);
  }
};
template <>
struct std::hash<zaz_ozazoda::planner::plan::OperatorDispatch> {
  std::size_t operator()(const zaz_ozazoda::planner::plan::OperatorDispatch& v) const noexcept {
    return zaz_ozazoda::planner::plan::hash_value(v);
  }
};
template <>
struct std::hash<zaz_ozazoda::planner::plan::OperandRequirement> {
  std::size_t operator()(const zaz_ozazoda::planner::plan::OperandRequirement& v) const noexcept {
    return zaz_ozazoda::planner::plan::hash_value(v);
  }
};
template <>
struct std::hash<zaz_ozazoda::planner::plan::StorageRequirements> {
  std::size_t operator()(const zaz_ozazoda::planner::plan::StorageRequirements& v) const noexcept {
    return zaz_ozazoda::planner::plan::hash_value(v);
  }
};

// JSON: records are objects with their fields in declaration order (read also
// as arrays of the fields); enumerations are externally tagged. The readers
// expect the plain document (`support::json::parse_plain`): keys visited in
// ascending order, a repeated key already collapsed to its last value.
template <>
struct support::json::EnumNames<zaz_ozazoda::planner::plan::GemmOrientation> {
  static constexpr std::array<std::string_view, 2> names{"Normal", "Swapped"};
};
template <>
struct support::json::EnumNames<zaz_ozazoda::planner::plan::LocalOperandStaging> {
  static constexpr std::array<std::string_view, 2> names{"Direct", "MatchRemote"};
};
template <>
struct support::json::EnumNames<zaz_ozazoda::planner::plan::OperandMaterialization> {
  static constexpr std::array<std::string_view, 2> names{"Complete", "DispatchSlices"};
};

#define KORVEL_PLAN_CODEC(T)                                         \
  template <>                                                        \
  struct support::json::Codec<zaz_ozazoda::planner::plan::T> {       \
    static Value write(const zaz_ozazoda::planner::plan::T& v);      \
    static Result<zaz_ozazoda::planner::plan::T> read(const Value& v); \
  };
KORVEL_PLAN_CODEC(OperatorFamily)
KORVEL_PLAN_CODEC(GemmDistribution)
KORVEL_PLAN_CODEC(ProductGrid)
KORVEL_PLAN_CODEC(OperatorDispatch)
KORVEL_PLAN_CODEC(OperandRequirement)
KORVEL_PLAN_CODEC(OutputAliasing)
KORVEL_PLAN_CODEC(StorageRequirements)
KORVEL_PLAN_CODEC(OperatorPlan)
#undef KORVEL_PLAN_CODEC
