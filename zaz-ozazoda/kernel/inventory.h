#pragma once
// The distinct kernel implementations that a lowered program's kernel runs
// use, each at most once, in six ordered collections (one per kind).
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/low/low_program.h"

namespace zaz_ozazoda::kernel::inventory {

// The implementations of one GEMM group share everything but rows and mode.
struct GemmGroupKey {
  tensor::Precision precision = tensor::Precision::f16();
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  std::uint32_t output_group = 0;

  bool operator==(const GemmGroupKey&) const = default;
  std::strong_ordering operator<=>(const GemmGroupKey& other) const;
};

using GemmRows = std::set<std::pair<std::uint32_t, GemmKernelMode>>;

struct KernelInventory {
  std::set<std::string> named_symbols;
  std::map<GemmGroupKey, GemmRows> gemm_variants;
  std::set<KernelImplementation::Rearrange> rearrangements;
  std::set<KernelImplementation::Unpack> unpackings;
  std::set<AttentionKernelShape> attention_shapes;
  std::set<KernelImplementation> implementations;  // attention softmax and merge

  // Adds an implementation to the collection of its kind.
  void add(const KernelImplementation& implementation);

  // Adds the implementations of one work list (repeat bodies included);
  // stops at the first kernel run without a device implementation.
  std::expected<void, KernelError> collect(const low::LowProgram& program, const low::TileWorkList& work);
};

}  // namespace zaz_ozazoda::kernel::inventory
