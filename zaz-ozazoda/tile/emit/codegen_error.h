/*
 * Carries one of three failure kinds as a single value: an instruction error, an exchange error or
 * a plain reason. Implicit constructors let emission code return a wrapped error directly, and the
 * stored case decides the message and whether there is a cause.
 */
#pragma once
// The one error of tile code emission.
#include <string>
#include <variant>

#include "ipu-exchange/error.h"
#include "ipu-target/ipu21/instruction.h"
#include "support/error.h"

namespace zaz_ozazoda::tile::emit {

struct CodegenError : support::VariantError<CodegenError> {
  // An operand no instruction word can hold.
  struct Instruction {
    ipu_target::InstructionError error;
    bool operator==(const Instruction&) const = default;
  };
  struct Exchange {
    ipu_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  struct Invalid {
    std::string reason;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Instruction, Exchange, Invalid>;

  // Takes a case struct by value and moves it in; `invalid` relies on this conversion when it
  // returns an Invalid.
  template <support::ErrorCase<Variant> C>
  CodegenError(C c) : variant(std::move(c)) {}
  CodegenError(ipu_target::InstructionError e) : variant(Instruction{std::move(e)}) {}
  CodegenError(ipu_exchange::ExchangeError e) : variant(Exchange{std::move(e)}) {}

  static CodegenError invalid(std::string reason) { return Invalid{std::move(reason)}; }
  // "invalid supervisor instruction: {reason}"
  static CodegenError operand(std::string_view reason);

  Variant variant;

  std::string message() const;
  // Non-null for the Exchange case only; an instruction error is not exposed here.
  const ipu_exchange::ExchangeError* cause() const;
  bool operator==(const CodegenError& other) const { return variant == other.variant; }
};

void debug_write(std::string& out, const CodegenError& error);

}  // namespace zaz_ozazoda::tile::emit
