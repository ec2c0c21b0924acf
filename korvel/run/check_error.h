#pragma once
// The failures of the checked runs themselves: a package that lacks what the
// comparison needs.
#include <cstdint>
#include <string>
#include <variant>

#include "support/error.h"

namespace korvel::run {

struct CheckError : support::VariantError<CheckError> {
  struct NoOutputStorage {
    bool operator==(const NoOutputStorage&) const = default;
  };
  struct NoReferenceOutput {
    bool operator==(const NoReferenceOutput&) const = default;
  };
  struct GemmNoOutputStorage {
    bool operator==(const GemmNoOutputStorage&) const = default;
  };
  // A GEMM smoke operand or output too small for the closed-form patterns.
  struct GemmShape {
    std::string name;
    bool operator==(const GemmShape&) const = default;
  };

  using Variant = std::variant<NoOutputStorage, NoReferenceOutput, GemmNoOutputStorage,
                               GemmShape>;
  template <support::ErrorCase<Variant> C>
  CheckError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  bool operator==(const CheckError&) const = default;
};

}  // namespace korvel::run
