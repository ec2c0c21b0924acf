/*
 * Derives what a run's operands need from storage, checks operand counts, and builds the call that
 * zeroes memory. KernelRequirements::make produces one access per view, and check_operands later
 * confirms that those accesses still line up with the run, so that call builders can index both by
 * the same position. element_count is the 32-bit product that the builders share. Bad runs come
 * back as a KernelAbiError, while broken preconditions, such as a shard index out of range, trip
 * KORVEL_INVARIANT.
 */
#include "zaz-ozazoda/kernel/kernel_run.h"

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"

namespace zaz_ozazoda::kernel {

namespace {

// The row stride of the GEMM left operand for each multiply precision.
std::uint32_t left_operand_stride(const tensor::Precision& multiply) {
  switch (multiply.kind()) {
    case tensor::Precision::Kind::F8F143: return 8;
    case tensor::Precision::Kind::F16: return 16;
    case tensor::Precision::Kind::F32: return 32;
  }
  // Reached only by a kind value outside the cases above; it gets the widest of the three strides.
  return 32;
}

// The result keeps the order of the views, so entry k describes view k; KernelRun::input_access
// and output_access depend on this. The stride starts at 0, and make raises it for the left
// operand of a GEMM.
std::vector<KernelAccess> accesses(std::span<const low::ShardView> views, std::span<const low::BlockValue> values,
                                   std::uint32_t alignment) {
  std::vector<KernelAccess> out;
  out.reserve(views.size());
  for (const low::ShardView& view : views) {
    // The check has to precede the subscript below, because std::span does not check its index.
    KORVEL_INVARIANT(view.shard.value < values.size(), "kernel operand names shard {} of {}", view.shard.value,
                     values.size());
    out.push_back({values[view.shard.value].tensor_type.format, alignment, 0});
  }
  return out;
}

}  // namespace

void debug_write(std::string& out, const KernelAccess& access) {
  support::DebugStruct(out, "KernelAccess")
      .field("format", access.format)
      .field("alignment", access.alignment)
      .field("left_operand_stride", access.left_operand_stride)
      .finish();
}

void debug_write(std::string& out, const MemoryOperand& operand) {
  support::DebugStruct(out, "MemoryOperand").field("is_input", operand.is_input).field("index", operand.index).finish();
}

KernelRequirements KernelRequirements::make(const TileKernelSpec& spec, std::span<const low::ShardView> inputs,
                                            std::span<const low::ShardView> outputs,
                                            std::span<const low::BlockValue> values) {
  const auto* gemm = spec.get_if<TileKernelSpec::Gemm>();
  // The same alignment applies to inputs and outputs alike: 32 bytes for a GEMM, 8 for any other
  // spec.
  const std::uint32_t alignment = gemm ? 32 : 8;
  KernelRequirements out{accesses(inputs, values, alignment), accesses(outputs, values, alignment), {}};
  // front() on an empty vector is undefined, so a GEMM without inputs gets neither a stride nor a
  // group.
  if (gemm && !out.inputs.empty()) {
    out.inputs.front().left_operand_stride = left_operand_stride(gemm->multiply);
    // Only output 0 and input 0 are kept apart; the remaining GEMM inputs get no such constraint
    // from here.
    out.groups.push_back({MemoryOperand::output(0), MemoryOperand::input(0)});
  }
  return out;
}

void debug_write(std::string& out, const KernelRequirements& requirements) {
  support::DebugStruct(out, "KernelRequirements")
      .field("inputs", requirements.inputs)
      .field("outputs", requirements.outputs)
      .field("groups", requirements.groups)
      .finish();
}

void debug_write(std::string& out, const KernelRunMetadata& metadata) {
  support::DebugStruct(out, "KernelRunMetadata")
      .field("requirements", metadata.requirements)
      .field("spec", metadata.spec)
      .field("provenance", metadata.provenance)
      .finish();
}

void debug_write(std::string& out, const ArithmeticWork& work) {
  support::DebugStruct(out, "ArithmeticWork").field("useful", work.useful).field("executed", work.executed).finish();
}

void debug_write(std::string& out, const KernelRun& run) {
  support::DebugStruct s(out, "KernelRun");
  s.field("marker", run.marker).field("inputs", run.inputs).field("outputs", run.outputs);
  // The metadata is written by content, not as a pointer. A null one passes an empty optional, so
  // the field is still present, whereas work is left out altogether when unset.
  if (run.metadata) s.field("metadata", *run.metadata);
  else s.field("metadata", std::optional<KernelRunMetadata>());
  if (run.work) s.field("work", *run.work);
  s.finish();
}

// The product starts at 1, so a view of rank 0 counts as one element, and any zero width gives 0.
// Stored widths 4, 6 and 32 give 768; 65536 by 65536 is 2^32 and is reported as an overflow.
std::expected<std::uint32_t, KernelAbiError> element_count(std::span<const tensor::ShardExtent> extents) {
  std::uint32_t count = 1;
  for (const tensor::ShardExtent& e : extents) {
    if (support::mul_overflows(count, e.stored_extent(), count)) {
      return std::unexpected(KernelAbiError::element_count_overflow());
    }
  }
  return count;
}

std::uint32_t last_physical_width(const low::ShardView& view) {
  // back() on an empty list is undefined, so callers must rule out rank 0 first, as the
  // normalization builders do.
  KORVEL_INVARIANT(!view.extents.empty(), "a view of rank 0 has no last axis");
  return view.extents.back().stored_extent();
}

std::uint32_t last_logical_width(const low::ShardView& view) {
  KORVEL_INVARIANT(!view.extents.empty(), "a view of rank 0 has no last axis");
  return view.extents.back().logical_extent();
}

std::expected<void, KernelAbiError> check_operands(const KernelRun& run, std::size_t inputs, std::size_t outputs) {
  if (run.inputs.size() != inputs) return std::unexpected(KernelAbiError::pointer_arity(run.inputs.size(), inputs));
  if (run.outputs.size() != outputs) return std::unexpected(KernelAbiError::requirement_mismatch());
  // The builders read each operand's access beside its view.
  if (!run.metadata || run.metadata->requirements.inputs.size() != inputs ||
      run.metadata->requirements.outputs.size() != outputs) {
    return std::unexpected(KernelAbiError::requirement_mismatch());
  }
  return {};
}

namespace binding {

std::expected<std::uint32_t, KernelAbiError> matrix_count(const KernelRun& run) {
  if (run.inputs.empty()) return std::unexpected(KernelAbiError::requirement_mismatch());
  const auto& extents = run.inputs.front().extents;
  // The condition keeps the unsigned subtraction from wrapping for ranks below 2. Widths 2, 3, 8,
  // 16 give 2 leading axes and 6 matrices; a rank of 2 or less gives an empty product, so 1
  // matrix.
  const std::size_t leading = extents.size() > 2 ? extents.size() - 2 : 0;
  return element_count(std::span(extents).first(leading));
}

std::expected<KernelCall, KernelAbiError> fill_call(const KernelRun& run) {
  // spec() dereferences the metadata, so a null one is turned into a null fill here and ends in
  // the same mismatch as a wrong spec.
  const auto* fill = run.metadata ? run.spec().get_if<TileKernelSpec::FillZero>() : nullptr;
  if (!fill) return std::unexpected(KernelAbiError::requirement_mismatch());
  if (auto counts = check_operands(run, 0, 1); !counts) return std::unexpected(counts.error());
  constexpr std::string_view kSymbol = "fill_zero_u64";
  const std::uint32_t bytes = fill->bytes;
  if (bytes % 8 != 0) return std::unexpected(KernelAbiError::unsupported_element_count(kSymbol, bytes, 8));
  // For 112 bytes this gives 2 groups (96 bytes) and 14 % 6 = 2 words (16 bytes). The divisibility
  // test above ensures that no tail shorter than a word is lost.
  return KernelCall::named(kSymbol, {bytes / 48, bytes / 8 % 6});
}

}  // namespace binding

}  // namespace zaz_ozazoda::kernel
