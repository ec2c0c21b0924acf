/*
 * Defines two error values, each a variant of small structs, where the outer one can carry the
 * inner one whole. Builders return the inner error through the named factories, and code that
 * collects or binds kernels wraps it in the outer one. The errors own their data, so they can be
 * passed up after the run that caused them is gone. Equality compares the case and its fields.
 */
#pragma once
// The errors of kernel binding: the family call builders' refusals, and the
// binding and materialisation error that also carries storage and address
// failures.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/storage.h"
#include "zaz-ozazoda/storage/storage_error.h"

namespace zaz_ozazoda::kernel {

struct KernelAbiError : support::VariantError<KernelAbiError> {
  // Also returned by the GEMM builder for absent metadata, a spec of another family, or a
  // precision and weight load that do not go together.
  struct RequirementMismatch {
    bool operator==(const RequirementMismatch&) const = default;
  };
  struct Fp8Scale {
    // In hardware units, twice the scale exponent, and already found to be out of range.
    std::int32_t scale = 0;
    bool operator==(const Fp8Scale&) const = default;
  };
  struct PointerArity {
    std::size_t actual = 0;
    std::size_t expected = 0;
    bool operator==(const PointerArity&) const = default;
  };
  struct Unavailable {
    // A full copy of the spec, kept so that the message can show it.
    TileKernelSpec spec;
    bool operator==(const Unavailable&) const = default;
  };
  // Covers a view with too few axes, a row count of zero and a row product that overflows 32 bits.
  struct MissingGemmRows {
    bool operator==(const MissingGemmRows&) const = default;
  };
  struct ElementCountOverflow {
    bool operator==(const ElementCountOverflow&) const = default;
  };
  struct UnsupportedElementCount {
    std::string symbol;
    std::uint32_t count = 0;
    std::uint32_t divisor = 0;
    bool operator==(const UnsupportedElementCount&) const = default;
  };

  using Variant = std::variant<RequirementMismatch, Fp8Scale, PointerArity, Unavailable, MissingGemmRows,
                               ElementCountOverflow, UnsupportedElementCount>;
  // Deliberately not explicit: the factories below return a bare case and rely on this conversion.
  // The constraint limits it to the variant's cases. Declaring it also removes the implicit
  // default constructor, so an error cannot be made without a case.
  template <support::ErrorCase<Variant> C>
  KernelAbiError(C c) : variant(std::move(c)) {}
  Variant variant;

  static KernelAbiError requirement_mismatch() { return RequirementMismatch{}; }
  static KernelAbiError fp8_scale(std::int32_t scale) { return Fp8Scale{scale}; }
  // Both counts have the same type, so swapped arguments would compile and only show up as a wrong
  // message.
  static KernelAbiError pointer_arity(std::size_t actual, std::size_t expected) {
    return PointerArity{actual, expected};
  }
  static KernelAbiError unavailable(TileKernelSpec spec) { return Unavailable{std::move(spec)}; }
  static KernelAbiError missing_gemm_rows() { return MissingGemmRows{}; }
  static KernelAbiError element_count_overflow() { return ElementCountOverflow{}; }
  static KernelAbiError unsupported_element_count(std::string_view symbol, std::uint32_t count,
                                                  std::uint32_t divisor) {
    // The symbol is copied into an owned string, so the caller's buffer may go away.
    return UnsupportedElementCount{std::string(symbol), count, divisor};
  }

  bool operator==(const KernelAbiError&) const = default;
  std::string message() const;
};

void debug_write(std::string& out, const KernelAbiError& error);

// Each variant shows the message of what it carries, or its own.
struct KernelError : support::VariantError<KernelError> {
  struct FragmentedView {
    low::BlockValueId shard;
    // How many separate byte ranges the view of the shard falls into.
    std::size_t spans = 0;
    bool operator==(const FragmentedView&) const = default;
  };

  using Variant = std::variant<KernelAbiError, zaz_ozazoda::storage::StorageError, low::storage::AddressError,
                               FragmentedView>;
  // Takes a carried error or a fragmented view directly, which is what lets the factories below
  // simply return their argument.
  template <support::ErrorCase<Variant> C>
  KernelError(C c) : variant(std::move(c)) {}
  Variant variant;

  static KernelError abi(KernelAbiError e) { return e; }
  static KernelError storage(zaz_ozazoda::storage::StorageError e) { return e; }
  static KernelError address(low::storage::AddressError e) { return e; }
  static KernelError fragmented_view(low::BlockValueId shard, std::size_t spans) {
    return FragmentedView{shard, spans};
  }

  bool operator==(const KernelError&) const = default;
  std::string message() const;
};

void debug_write(std::string& out, const KernelError& error);

}  // namespace zaz_ozazoda::kernel
