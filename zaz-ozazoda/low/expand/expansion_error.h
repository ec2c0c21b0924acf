/*
 * Models a failure as one variant whose cases are either plain markers, markers with a small
 * payload, or wrappers around an error from the tensor, kernel or storage layer. The three
 * wrappers share ExpansionCause as payload, so a single accessor can expose the inner error
 * whichever case holds it. Lowering code returns a case directly or goes through the static
 * factories, which pair a lower error with its case. Equality compares the case and then its
 * payload.
 */
#pragma once
// The error of expanding a mid-level program into the tile graph, shared by
// everything that lowers or measures the graph's shards.
#include <cstddef>
#include <string>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tensor/layout_error.h"

namespace zaz_ozazoda::low::expand {

// The lower error that `Layout`, `Kernel` and `Storage` carry; it shows the
// wrapped error's own message.
struct ExpansionCause : support::VariantError<ExpansionCause> {
  using Variant = std::variant<tensor::LayoutError, kernel::KernelError, zaz_ozazoda::storage::StorageError>;
  // Implicit on purpose of use: a lower error converts by itself where a cause is expected. The
  // constraint limits this to the alternatives of Variant.
  template <support::ErrorCase<Variant> C>
  ExpansionCause(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  bool operator==(const ExpansionCause&) const = default;
};

// Cases are nested types, so a failure is built as ExpansionError{ExpansionError::IdOverflow{}}
// and matched by type in a visitor.
struct ExpansionError : support::VariantError<ExpansionError> {
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct UnknownValue {
    mid::MidValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  struct ResultArity {
    bool operator==(const ResultArity&) const = default;
  };
  struct InvalidOperatorPlan {
    bool operator==(const InvalidOperatorPlan&) const = default;
  };
  struct InvalidCopyPlan {
    bool operator==(const InvalidCopyPlan&) const = default;
  };
  struct InvalidRepeat {
    bool operator==(const InvalidRepeat&) const = default;
  };
  struct RepeatRequiresInPlace {
    std::size_t position = 0;  // of the carried value
    bool operator==(const RepeatRequiresInPlace&) const = default;
  };
  struct IdOverflow {
    bool operator==(const IdOverflow&) const = default;
  };
  struct Layout {
    // The type admits any of the three lower errors here; only the layout() factory ties this case
    // to a LayoutError. The same holds for Kernel and Storage with their factories.
    ExpansionCause cause;
    bool operator==(const Layout&) const = default;
  };
  struct Kernel {
    ExpansionCause cause;
    bool operator==(const Kernel&) const = default;
  };
  struct Storage {
    ExpansionCause cause;
    bool operator==(const Storage&) const = default;
  };
  using Variant = std::variant<EmptyTileGroup, UnknownValue, ResultArity, InvalidOperatorPlan, InvalidCopyPlan,
                               InvalidRepeat, RepeatRequiresInPlace, IdOverflow, Layout, Kernel, Storage>;
  template <support::ErrorCase<Variant> C>
  ExpansionError(C c) : variant(std::move(c)) {}
  Variant variant;

  // The outer braces fill the case, the inner ones build its ExpansionCause, and the return
  // converts the case to ExpansionError.
  static ExpansionError layout(tensor::LayoutError e) { return Layout{{std::move(e)}}; }
  static ExpansionError kernel(kernel::KernelError e) { return Kernel{{std::move(e)}}; }
  static ExpansionError storage(zaz_ozazoda::storage::StorageError e) { return Storage{{e}}; }

  std::string message() const;
  // The wrapped error of `Layout`, `Kernel` and `Storage`; nullptr otherwise.
  const ExpansionCause* cause() const;

  bool operator==(const ExpansionError&) const = default;
};

void debug_write(std::string& out, const ExpansionCause& cause);
void debug_write(std::string& out, const ExpansionError& error);

}  // namespace zaz_ozazoda::low::expand
