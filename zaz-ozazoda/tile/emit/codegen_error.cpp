/*
 * Builds, prints and inspects tile code emission errors, choosing the behaviour by the case the
 * variant holds.
 */
#include "zaz-ozazoda/tile/emit/codegen_error.h"

#include <fmt/format.h>

#include "support/overloaded.h"

namespace zaz_ozazoda::tile::emit {

// The reason is copied into a string, so the error may outlive the caller's text.
CodegenError CodegenError::operand(std::string_view reason) {
  return ipu_target::InstructionError(ipu_target::InstructionError::Unencodable{std::string(reason)});
}

std::string CodegenError::message() const {
  return visit(support::Overloaded{
      [](const Instruction& e) { return e.error.message(); },
      [](const Exchange& e) { return fmt::format("exchange encoding failed: {}", e.error.message()); },
      [](const Invalid& e) { return fmt::format("invalid tile program: {}", e.reason); },
  });
}

// Points into this error, so use it only while the error lives unchanged; null for the other
// cases.
const ipu_exchange::ExchangeError* CodegenError::cause() const {
  const auto* e = get<Exchange>();
  return e == nullptr ? nullptr : &e->error;
}

void debug_write(std::string& out, const CodegenError& error) { out += error.message(); }

}  // namespace zaz_ozazoda::tile::emit
