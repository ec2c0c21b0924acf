#pragma once
// The steps of a mid-level program: copies, kernel-level computations and
// structured repeats whose bodies are regions of their own.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/tensor/axis_factor_view.h"
#include "zaz-ozazoda/tensor/tensor_axis.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::mid {

// Interpreted by the low-level expansion; the program only carries them.
enum class CopyPolicy : std::uint8_t { Automatic, LocalKernel, DirectRetile, StageLogicalThenTransform };
enum class PackingPolicy : std::uint8_t { Automatic, Direct, Staged };

// The window of the (viewed) source that a copy's result is: result element c
// is viewed-source element offsets + c. No offsets and no view is the identity.
struct CoordinateMapping {
  std::vector<std::uint32_t> offsets;  // at most one per result axis; missing trailing entries are 0
  std::optional<tensor::AxisFactorView> view;

  bool operator==(const CoordinateMapping&) const = default;
};

// A half-open range start..end on one axis of an operand.
struct WindowBound {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const WindowBound&) const = default;
};
// The ranges of an operand a kernel reads locally; empty is the whole operand.
using OperandWindow = std::vector<WindowBound>;

// The result may be written into that input's storage.
struct OutputAlias {
  std::size_t result = 0;
  std::size_t input = 0;

  bool operator==(const OutputAlias&) const = default;
};

struct OperandIndexing {
  // Read element by element against result `result`, broadcasting from the right.
  struct Elementwise {
    std::size_t result = 0;
    bool operator==(const Elementwise&) const = default;
  };
  struct Local {
    OperandWindow window;
    bool operator==(const Local&) const = default;
  };

  using Variant = std::variant<Elementwise, Local>;
  Variant value;

  OperandIndexing() : value(Elementwise{}) {}
  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, OperandIndexing>)
  OperandIndexing(V&& v) : value(std::forward<V>(v)) {}

  bool operator==(const OperandIndexing&) const = default;
};

// How the partial results of a reduction are staged.
class ReductionStaging {
 public:
  enum class Kind : std::uint8_t { Complete, Streamed, Batched };

  static constexpr ReductionStaging complete() { return ReductionStaging(Kind::Complete, 0); }
  static constexpr ReductionStaging streamed() { return ReductionStaging(Kind::Streamed, 0); }
  // `count` must be nonzero.
  static std::optional<ReductionStaging> batched(std::uint16_t count) {
    if (count == 0) return std::nullopt;
    return ReductionStaging(Kind::Batched, count);
  }

  constexpr ReductionStaging() = default;
  constexpr Kind kind() const { return kind_; }
  // The batch size of `Batched`; 0 otherwise.
  constexpr std::uint16_t count() const { return count_; }

  constexpr bool operator==(const ReductionStaging&) const = default;

 private:
  constexpr ReductionStaging(Kind kind, std::uint16_t count) : kind_(kind), count_(count) {}

  Kind kind_ = Kind::Complete;
  std::uint16_t count_ = 0;
};

struct ProductAxes {
  tensor::TensorAxis left_inner;
  tensor::TensorAxis right_inner;
  tensor::TensorAxis output_column;
  std::optional<std::uint32_t> valid_inner;
  std::optional<std::uint32_t> valid_columns;

  bool operator==(const ProductAxes&) const = default;
};

// A matrix product kernel over inputs 0 (left) and 1 (right).
struct Product {
  tensor::Precision multiply = tensor::Precision::f16();
  kernel::AccumulationPrecision accumulate = kernel::AccumulationPrecision::F32;
  kernel::GemmKernelMode mode = kernel::GemmKernelMode::Initialize;
  std::uint32_t inner_block = 0;     // nonzero in a valid program
  std::uint32_t output_columns = 0;  // nonzero in a valid program
  ProductAxes axes;
  std::array<OperandWindow, 2> operands;  // left, then right
  std::vector<OutputAlias> output_aliases;

  bool operator==(const Product&) const = default;
};

struct Compute {
  struct Kernel {
    kernel::TileKernelSpec kernel;
    std::vector<OperandIndexing> operands;  // one per leading input
    std::vector<OutputAlias> output_aliases;
    bool operator==(const Kernel&) const = default;
  };
  struct Sum {
    std::uint16_t axis = 0;  // summed away
    ReductionStaging staging;
    bool operator==(const Sum&) const = default;
  };

  using Variant = std::variant<Product, Kernel, Sum>;
  Variant value;

  Compute() = default;
  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, Compute>)
  Compute(V&& v) : value(std::forward<V>(v)) {}

  bool operator==(const Compute&) const = default;
};

struct MidOperation;

// The body of a repeat.
struct MidRegion {
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;
  std::uint64_t estimated_cycles = 0;
  estimate::memory::MemoryPeaks peak_memory;

  bool operator==(const MidRegion&) const;
};

// A structured loop. The operation's inputs are the carried values then the
// invariant ones; the body's arguments stand for them in that order, followed
// by one argument per iterated list (the current iteration's entry).
struct MidRepeat {
  std::uint32_t count = 1;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  std::vector<std::vector<MidValueId>> iterated_inputs;  // each holds `count` values
  MidRegion body;

  bool operator==(const MidRepeat&) const;
};

struct MidOperationKind {
  struct Copy {
    CoordinateMapping mapping;
    bool reuse_local = false;
    CopyPolicy policy = CopyPolicy::Automatic;
    PackingPolicy packing = PackingPolicy::Automatic;

    // All offsets zero, no view and not a local kernel.
    bool is_plain() const;

    bool operator==(const Copy&) const = default;
  };

  using Variant = std::variant<Copy, Compute, MidRepeat>;
  Variant value;

  MidOperationKind() : value(Copy{}) {}
  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, MidOperationKind>)
  MidOperationKind(V&& v) : value(std::forward<V>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const MidOperationKind&) const;
};

struct MidOperation {
  std::optional<graph::OperationId> source;  // the graph operation this step implements
  std::optional<LocalSite> site;             // the place inside that operation's lowering
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;

  const MidRepeat* repeat() const { return kind.get_if<MidRepeat>(); }

  // The operation's work site: its source with its site, or nothing without either.
  std::optional<WorkSite> work_site() const;
  // The work site with a result index; nothing without a work site or when the
  // index does not fit 32 bits. The index is not checked against the results.
  std::optional<ResultSite> result_site(std::size_t result) const;

  bool operator==(const MidOperation&) const = default;
};

void debug_write(std::string& out, CopyPolicy policy);
void debug_write(std::string& out, PackingPolicy policy);
void debug_write(std::string& out, const CoordinateMapping& mapping);
void debug_write(std::string& out, const WindowBound& bound);
void debug_write(std::string& out, const OutputAlias& alias);
void debug_write(std::string& out, const OperandIndexing& indexing);
void debug_write(std::string& out, const ReductionStaging& staging);
void debug_write(std::string& out, const ProductAxes& axes);
void debug_write(std::string& out, const Product& product);
void debug_write(std::string& out, const Compute& compute);
void debug_write(std::string& out, const MidRegion& region);
void debug_write(std::string& out, const MidRepeat& repeat);
void debug_write(std::string& out, const MidOperationKind& kind);
void debug_write(std::string& out, const MidOperation& operation);

}  // namespace zaz_ozazoda::mid

template <>
struct support::json::EnumNames<zaz_ozazoda::mid::CopyPolicy> {
  static constexpr std::array<std::string_view, 4> names{"Automatic", "LocalKernel", "DirectRetile",
                                                         "StageLogicalThenTransform"};
};
template <>
struct support::json::EnumNames<zaz_ozazoda::mid::PackingPolicy> {
  static constexpr std::array<std::string_view, 3> names{"Automatic", "Direct", "Staged"};
};

// "Complete", "Streamed" or {"Batched": n} with n nonzero.
template <>
struct support::json::Codec<zaz_ozazoda::mid::ReductionStaging> {
  static Value write(const zaz_ozazoda::mid::ReductionStaging& staging);
  static Result<zaz_ozazoda::mid::ReductionStaging> read(const Value& v);
};
