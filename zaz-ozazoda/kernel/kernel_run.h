#pragma once
// One call of a tile kernel on one tile: the operand views it reads and
// writes, and metadata shared by the many runs of one operation (the spec,
// the storage each operand needs and the operands placement must keep apart).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/provenance.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::kernel {

// What the storage of one operand must provide. Placement keeps, per shard,
// the largest alignment and left-operand stride over every access to it.
struct KernelAccess {
  tensor::TensorFormat format;  // that of the operand view's shard
  std::uint32_t alignment = 8;  // bytes
  // The row stride the GEMM kernels expect of their left operand; 0 when unused.
  std::uint32_t left_operand_stride = 0;

  const tensor::Precision& precision() const { return format.precision; }
  const tensor::ElementOrder& order() const { return format.layout.order; }

  bool operator==(const KernelAccess&) const = default;
};

void debug_write(std::string& out, const KernelAccess& access);

// One operand of a run: a position in its inputs or its outputs.
struct MemoryOperand {
  bool is_input = false;
  std::uint16_t index = 0;

  static MemoryOperand input(std::uint16_t index) { return {true, index}; }
  static MemoryOperand output(std::uint16_t index) { return {false, index}; }

  auto operator<=>(const MemoryOperand&) const = default;
};

void debug_write(std::string& out, const MemoryOperand& operand);

struct KernelRequirements {
  std::vector<KernelAccess> inputs;
  std::vector<KernelAccess> outputs;
  // Operands whose shards must not share memory, pairwise within a group.
  std::vector<std::vector<MemoryOperand>> groups;

  // One access per view, with the format of the view's shard in `values`.
  // GEMM operands are 32-byte aligned and the GEMM writes its output while it
  // still reads its left operand, so those two form a group.
  // Every view's shard must index `values`.
  static KernelRequirements make(const TileKernelSpec& spec, std::span<const low::ShardView> inputs,
                                 std::span<const low::ShardView> outputs, std::span<const low::BlockValue> values);

  bool operator==(const KernelRequirements&) const = default;
};

void debug_write(std::string& out, const KernelRequirements& requirements);

// Immutable once built; shared by every run of one operation with equal
// operand formats.
struct KernelRunMetadata {
  KernelRequirements requirements;
  TileKernelSpec spec;
  low::WorkProvenance provenance;

  bool operator==(const KernelRunMetadata&) const = default;
};

void debug_write(std::string& out, const KernelRunMetadata& metadata);

// The arithmetic a matrix-product run performs: the operations that count
// toward the result and those the kernel executes over padding as well.
struct ArithmeticWork {
  std::uint64_t useful = 0;
  std::uint64_t executed = 0;

  bool operator==(const ArithmeticWork&) const = default;
};

void debug_write(std::string& out, const ArithmeticWork& work);

struct KernelRun {
  // Left empty when a run is bound; kept for later stages to fill.
  std::optional<std::uint32_t> marker;
  std::vector<low::ShardView> inputs;   // in the kernel's input order
  std::vector<low::ShardView> outputs;  // in the kernel's output order
  std::shared_ptr<const KernelRunMetadata> metadata;
  // Set by the product lowering on its runs only; absent after binding.
  std::optional<ArithmeticWork> work;

  // Checks the operands against `values` (all on one tile, each one
  // contiguous span of storage), shares the first metadata of `metadata` with
  // the same provenance, spec and operand formats or appends a new one, and
  // proves that the run has a device implementation. A failure may still
  // leave a new entry in `metadata`.
  static std::expected<KernelRun, KernelError> bind(low::WorkProvenance provenance, TileKernelSpec spec,
                                                    std::vector<low::ShardView> inputs,
                                                    std::vector<low::ShardView> outputs,
                                                    std::span<const low::BlockValue> values,
                                                    std::vector<std::shared_ptr<const KernelRunMetadata>>& metadata);
  // The device implementation and scalar arguments, from the family builder
  // of the spec.
  std::expected<KernelCall, KernelAbiError> call() const;

  const TileKernelSpec& spec() const { return metadata->spec; }
  const KernelAccess& input_access(std::size_t k) const { return metadata->requirements.inputs[k]; }
  const KernelAccess& output_access(std::size_t k) const { return metadata->requirements.outputs[k]; }
};

void debug_write(std::string& out, const KernelRun& run);

// ---- operand geometry shared by the call builders ------------------------

// Product of the stored widths of every axis, in 32 bits.
std::expected<std::uint32_t, KernelAbiError> element_count(std::span<const tensor::ShardExtent> extents);
inline std::expected<std::uint32_t, KernelAbiError> element_count(const low::ShardView& view) {
  return element_count(view.extents);
}
// The stored and the logical width of the last axis; the view must have one.
std::uint32_t last_physical_width(const low::ShardView& view);
std::uint32_t last_logical_width(const low::ShardView& view);

// The counts a family requires: a wrong input count is a `PointerArity`, a
// wrong output count (or metadata that does not describe the operands) a
// mismatch.
std::expected<void, KernelAbiError> check_operands(const KernelRun& run, std::size_t inputs, std::size_t outputs);

namespace binding {

// The number of matrices stacked in input 0: the product of its widths
// before the last two axes.
std::expected<std::uint32_t, KernelAbiError> matrix_count(const KernelRun& run);

// Zero bytes in whole 48-byte groups, then the remaining 8-byte words.
std::expected<KernelCall, KernelAbiError> fill_call(const KernelRun& run);

}  // namespace binding

}  // namespace zaz_ozazoda::kernel
