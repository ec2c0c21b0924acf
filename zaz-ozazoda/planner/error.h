#pragma once
// The error of planning and mid-level lowering: the candidate search of one
// operation, building a candidate program from a recipe and resolving a
// recipe's choices fail with it. A wrapped lower error is written into this
// error's own message; no case reports a separate cause.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tensor/layout_error.h"

namespace zaz_ozazoda::planner::error {

struct LoweringError : support::VariantError<LoweringError> {
  // A recipe names a cast-before-copy choice where the built program offers none.
  struct UnavailableCastChoice {
    mid::WorkSite site;
    bool operator==(const UnavailableCastChoice&) const = default;
  };
  struct UnavailableCastStorageChoice {
    mid::WorkSite site;
    bool operator==(const UnavailableCastStorageChoice&) const = default;
  };
  // A cast choice of an old search state matches no constructed site.
  struct UnknownLegacyCastChoice {
    std::optional<graph::OperationId> operation;
    std::uint32_t ordinal = 0;
    bool operator==(const UnknownLegacyCastChoice&) const = default;
  };
  // A selected operator plan does not fit its operation.
  struct InvalidImplementation {
    bool operator==(const InvalidImplementation&) const = default;
  };
  struct InvalidProgram {
    mid::ProgramError error;
    bool operator==(const InvalidProgram&) const = default;
  };
  struct MemoryProfile {
    std::string text;
    bool operator==(const MemoryProfile&) const = default;
  };
  struct Layout {
    tensor::LayoutError error;
    bool operator==(const Layout&) const = default;
  };
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct MissingInputType {
    graph::ValueId value;
    bool operator==(const MissingInputType&) const = default;
  };
  struct MissingShape {
    graph::ValueId value;
    bool operator==(const MissingShape&) const = default;
  };
  // No operator plan survives for the operation.
  struct NoCandidate {
    graph::OperationId operation;
    bool operator==(const NoCandidate&) const = default;
  };
  // The right operand differs per batch (a dimension other than 1 before its last two).
  struct UnsupportedGemmBatching {
    graph::OperationId operation;
    bool operator==(const UnsupportedGemmBatching&) const = default;
  };
  // A broken lookup inside the lowering, reported rather than stopping.
  struct UnknownValue {
    graph::ValueId value;
    bool operator==(const UnknownValue&) const = default;
  };

  using Variant = std::variant<UnavailableCastChoice, UnavailableCastStorageChoice, UnknownLegacyCastChoice,
                               InvalidImplementation, InvalidProgram, MemoryProfile, Layout, Storage, EmptyTileGroup,
                               MissingInputType, MissingShape, NoCandidate, UnsupportedGemmBatching, UnknownValue>;

  template <support::ErrorCase<Variant> C>
  LoweringError(C c) : variant(std::move(c)) {}

  Variant variant;

  std::string message() const;
  bool operator==(const LoweringError&) const = default;
};

// The case name followed by its carried values in parentheses.
void debug_write(std::string& out, const LoweringError& error);

}  // namespace zaz_ozazoda::planner::error
