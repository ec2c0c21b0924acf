#pragma once
// The device implementation of a kernel run and the call that names it with
// its scalar arguments. The kernel inventory keeps implementations in a
// sorted set, so they order as values: variant first, then the fields.
#include <compare>
#include <concepts>
#include <tuple>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/tensor/element_order.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::kernel {

// Orders precisions by kind, and F8F143 scales only between two F8F143.
std::strong_ordering compare_precisions(const tensor::Precision& a, const tensor::Precision& b);

// The identity of one flash-attention kernel variant.
struct AttentionKernelShape {
  std::uint32_t batch = 0;  // product of the query's leading widths
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t scale_bits = 0;  // f32 bit pattern of the score scale

  auto operator<=>(const AttentionKernelShape&) const = default;
};

// The order a row-major shard is rearranged into.
struct RearrangeTarget {
  struct AmpLeft {
    auto operator<=>(const AmpLeft&) const = default;
  };
  struct AmpTransposedRight {
    auto operator<=>(const AmpTransposedRight&) const = default;
  };
  struct BlockMajor {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    auto operator<=>(const BlockMajor&) const = default;
  };

  std::variant<AmpLeft, AmpTransposedRight, BlockMajor> kind;

  auto operator<=>(const RearrangeTarget&) const = default;
};

// The order a shard is unpacked from into row-major.
struct UnpackSource {
  struct AmpOutput {
    auto operator<=>(const AmpOutput&) const = default;
  };
  struct AmpTransposedLeft {
    auto operator<=>(const AmpTransposedLeft&) const = default;
  };
  struct BlockMajor {
    tensor::BlockMajorOrder order;
    auto operator<=>(const BlockMajor&) const = default;
  };

  std::variant<AmpOutput, AmpTransposedLeft, BlockMajor> kind;

  auto operator<=>(const UnpackSource&) const = default;
};

struct KernelImplementation {
  // A kernel with a fixed symbol; the text is static.
  struct Named {
    std::string_view symbol;
    auto operator<=>(const Named&) const = default;
  };
  // A compiled GEMM variant. An F8F143 `multiply` keeps scale 0: the scale is
  // a run-time argument, so every FP8 scale shares one kernel.
  struct Gemm {
    tensor::Precision multiply = tensor::Precision::f16();
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    GemmKernelMode mode = GemmKernelMode::Initialize;
    std::uint32_t rows = 0;
    std::uint32_t output_group = 0;
    bool operator==(const Gemm&) const = default;
    std::strong_ordering operator<=>(const Gemm& other) const;
  };
  struct FlashAttention {
    AttentionKernelShape shape;
    auto operator<=>(const FlashAttention&) const = default;
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    tensor::Precision output = tensor::Precision::f16();
    bool operator==(const AttentionSoftmax&) const = default;
    std::strong_ordering operator<=>(const AttentionSoftmax& other) const;
  };
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    tensor::Precision output = tensor::Precision::f16();
    bool operator==(const AttentionMerge&) const = default;
    std::strong_ordering operator<=>(const AttentionMerge& other) const;
  };
  // Row-major into `target`.
  struct Rearrange {
    RearrangeTarget target;
    std::uint32_t rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t columns = 0;
    std::uint32_t physical_columns = 0;
    auto operator<=>(const Rearrange&) const = default;
  };
  // `source` into row-major.
  struct Unpack {
    UnpackSource source;
    std::uint32_t rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t columns = 0;
    std::uint32_t physical_columns = 0;
    auto operator<=>(const Unpack&) const = default;
  };

  using Variant = std::variant<Named, Gemm, FlashAttention, AttentionSoftmax, AttentionMerge, Rearrange, Unpack>;
  Variant value;

  static KernelImplementation named(std::string_view symbol) { return {Named{symbol}}; }
  // The symbol is kept as a view, so a temporary string is refused.
  static KernelImplementation named(std::same_as<std::string> auto&& symbol) = delete;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const KernelImplementation&) const = default;
  std::strong_ordering operator<=>(const KernelImplementation& other) const;
};

void debug_write(std::string& out, const AttentionKernelShape& shape);
void debug_write(std::string& out, const RearrangeTarget& target);
void debug_write(std::string& out, const UnpackSource& source);
void debug_write(std::string& out, const KernelImplementation& implementation);

// A run's device implementation with the scalar arguments the kernel takes
// after its pointer operands, in the kernel's argument order.
struct KernelCall {
  std::vector<std::uint32_t> arguments;
  KernelImplementation implementation;

  static KernelCall named(std::string_view symbol, std::vector<std::uint32_t> arguments) {
    return {std::move(arguments), KernelImplementation::named(symbol)};
  }
  static KernelCall named(std::same_as<std::string> auto&& symbol, std::vector<std::uint32_t> arguments) = delete;

  bool operator==(const KernelCall&) const = default;
};

void debug_write(std::string& out, const KernelCall& call);

}  // namespace zaz_ozazoda::kernel
