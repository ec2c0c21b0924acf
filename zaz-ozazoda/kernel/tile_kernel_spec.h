#pragma once
// What one kernel run computes on one tile, independent of where its operands
// live: only the parameters that the operands' tensor types do not give.
#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "support/json.h"
#include "zaz-ozazoda/graph/options.h"
#include "zaz-ozazoda/tensor/layout.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::kernel {

// Whether a GEMM run writes its product or adds it to the output.
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };
// How the GEMM kernel loads its weights; part of the kernel variant.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };
enum class AccumulationPrecision : std::uint8_t { F16, F32 };

void debug_write(std::string& out, GemmKernelMode mode);
void debug_write(std::string& out, GemmWeightLoad weights);
void debug_write(std::string& out, AccumulationPrecision precision);

struct TileKernelSpec {
  // Zero `bytes` bytes at byte `offset` of the output's storage view.
  struct FillZero {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
    bool padding_only = false;  // only clears padding
    bool operator==(const FillZero&) const = default;
  };
  // Input 0 (left) times input 1 (right) into the output.
  struct Gemm {
    tensor::Precision multiply = tensor::Precision::f16();
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    GemmKernelMode mode = GemmKernelMode::Initialize;
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    bool operator==(const Gemm&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };
  struct BiasGelu {
    bool operator==(const BiasGelu&) const = default;
  };
  struct AddLayerNorm {
    bool operator==(const AddLayerNorm&) const = default;
  };
  struct LayerNorm {
    bool operator==(const LayerNorm&) const = default;
  };
  struct LayerNormMoments {
    bool operator==(const LayerNormMoments&) const = default;
  };
  struct AddLayerNormMoments {
    bool operator==(const AddLayerNormMoments&) const = default;
  };
  // Normalisation from moments given as `parts` partial statistics.
  struct LayerNormApply {
    std::uint16_t parts = 0;
    bool operator==(const LayerNormApply&) const = default;
  };
  struct ReductionSum {
    std::uint16_t partials = 0;
    bool operator==(const ReductionSum&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    bool operator==(const FlashAttention&) const = default;
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    bool operator==(const AttentionSoftmax&) const = default;
  };
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    bool initial = false;
    bool final_block = false;
    bool operator==(const AttentionMerge&) const = default;
  };
  struct Cast {
    tensor::Precision from = tensor::Precision::f16();
    tensor::Precision to = tensor::Precision::f16();
    bool operator==(const Cast&) const = default;
  };
  // Local change of element order and tiling of one shard.
  struct Rearrange {
    tensor::Layout from;
    tensor::Layout to;
    bool operator==(const Rearrange&) const = default;
  };

  // In declaration order: the variant index is the position in `kNames`.
  using Variant = std::variant<FillZero, Gemm, Gelu, BiasGelu, AddLayerNorm, LayerNorm, LayerNormMoments,
                               AddLayerNormMoments, LayerNormApply, ReductionSum, Add, FlashAttention,
                               AttentionSoftmax, AttentionMerge, Cast, Rearrange>;
  static constexpr std::array<std::string_view, 16> kNames{
      "FillZero",         "Gemm",          "Gelu",        "BiasGelu",       "AddLayerNorm", "LayerNorm",
      "LayerNormMoments", "AddLayerNormMoments", "LayerNormApply", "ReductionSum", "Add", "FlashAttention",
      "AttentionSoftmax", "AttentionMerge", "Cast",        "Rearrange"};

  Variant value;

  TileKernelSpec() : value(FillZero{}) {}
  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, TileKernelSpec>)
  TileKernelSpec(V&& v) : value(std::forward<V>(v)) {}

  std::string_view name() const { return kNames[value.index()]; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const TileKernelSpec&) const = default;
};

// `Gelu`, `ReductionSum { partials: 2 }`: the variant name, then its fields in order.
void debug_write(std::string& out, const TileKernelSpec& spec);

}  // namespace zaz_ozazoda::kernel

template <>
struct support::json::EnumNames<zaz_ozazoda::kernel::GemmKernelMode> {
  static constexpr std::array<std::string_view, 2> names{"Initialize", "Accumulate"};
};
template <>
struct support::json::EnumNames<zaz_ozazoda::kernel::GemmWeightLoad> {
  static constexpr std::array<std::string_view, 2> names{"Standard", "Interleaved"};
};
template <>
struct support::json::EnumNames<zaz_ozazoda::kernel::AccumulationPrecision> {
  static constexpr std::array<std::string_view, 2> names{"F16", "F32"};
};

// Externally tagged: a fieldless variant is its name, any other an object
// with the variant name as its one key and the fields in declaration order.
template <>
struct support::json::Codec<zaz_ozazoda::kernel::TileKernelSpec> {
  static Value write(const zaz_ozazoda::kernel::TileKernelSpec& spec);
  static Result<zaz_ozazoda::kernel::TileKernelSpec> read(const Value& v);
};
