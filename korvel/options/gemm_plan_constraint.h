#pragma once
// The value syntax of `--gemm-plan-constraint`:
// OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/compile/config.h"

namespace korvel::options {

struct GemmPlanConstraintError : support::VariantError<GemmPlanConstraintError> {
  // A field that is not a decimal number of its width.
  struct Integer {
    enum class Kind : std::uint8_t { Empty, InvalidDigit, TooLarge };
    Kind kind = Kind::Empty;
    bool operator==(const Integer&) const = default;
  };
  struct FieldCount {
    bool operator==(const FieldCount&) const = default;
  };
  struct GemmGrid {
    bool operator==(const GemmGrid&) const = default;
  };
  struct ResultGrid {
    bool operator==(const ResultGrid&) const = default;
  };
  struct ZeroPartition {
    bool operator==(const ZeroPartition&) const = default;
  };
  struct ZeroColumnBlock {
    bool operator==(const ZeroColumnBlock&) const = default;
  };
  struct Orientation {
    bool operator==(const Orientation&) const = default;
  };
  struct Memory {
    bool operator==(const Memory&) const = default;
  };
  struct BatchSize {
    bool operator==(const BatchSize&) const = default;
  };
  struct Reduction {
    bool operator==(const Reduction&) const = default;
  };
  struct LocalStaging {
    bool operator==(const LocalStaging&) const = default;
  };

  using Variant = std::variant<Integer, FieldCount, GemmGrid, ResultGrid, ZeroPartition, ZeroColumnBlock, Orientation,
                               Memory, BatchSize, Reduction, LocalStaging>;
  template <support::ErrorCase<Variant> C>
  GemmPlanConstraintError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  bool operator==(const GemmPlanConstraintError&) const = default;
};

// One constraint from the text of one occurrence; the earliest failing step
// decides the error.
std::expected<zaz_ozazoda::compile::config::GemmPlanConstraint, GemmPlanConstraintError> parse_gemm_plan_constraint(
    std::string_view text);

// A decimal number of at most `max`: ASCII digits with an optional leading
// "+", nothing else.
std::expected<std::uint64_t, GemmPlanConstraintError::Integer> parse_decimal(std::string_view text,
                                                                            std::uint64_t max);

}  // namespace korvel::options
