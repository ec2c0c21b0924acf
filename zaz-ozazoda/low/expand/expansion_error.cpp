/*
 * Turns an expansion failure into two texts: a sentence for the reader through message(), and a
 * structural form through debug_write that names the case and its payload. Both dispatch on the
 * error's variant, and the cases that wrap a lower error pass the work on to ExpansionCause, which
 * in turn asks the error it holds. cause() gives callers that inner error without their having to
 * know which wrapping case it came from.
 */
#include "zaz-ozazoda/low/expand/expansion_error.h"

#include <fmt/format.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::low::expand {

// The generic lambda needs a message() on every alternative of the variant, so a new wrapped error
// type must provide one.
std::string ExpansionCause::message() const {
  return visit([](const auto& e) { return e.message(); });
}

std::string ExpansionError::message() const {
  using E = ExpansionError;
  // There is no catch-all here, so a case added to the variant does not compile until it gets a
  // text. The explicit std::string return types are needed because std::visit demands one result
  // type from all the lambdas, and a bare literal would deduce a pointer.
  return std::visit(
      support::Overloaded{
          [](const E::EmptyTileGroup&) -> std::string { return "tile expansion requires a nonzero tile count"; },
          [](const E::UnknownValue& e) { return fmt::format("value {} does not exist", support::debug(e.value)); },
          [](const E::ResultArity&) -> std::string { return "operation must have exactly one result"; },
          [](const E::InvalidOperatorPlan&) -> std::string {
            return "operator plan is incompatible with its values or block dimensions";
          },
          [](const E::InvalidCopyPlan&) -> std::string {
            return "copy policy is incompatible with its mapping or bindings";
          },
          [](const E::InvalidRepeat&) -> std::string {
            return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
          },
          [](const E::RepeatRequiresInPlace& e) {
            return fmt::format("repeat carried value {} cannot alias its body argument", e.position);
          },
          [](const E::IdOverflow&) -> std::string { return "too many logical shards or exchange phases"; },
          [](const E::Layout& e) { return fmt::format("invalid tensor layout: {}", e.cause.message()); },
          [](const E::Kernel& e) { return fmt::format("invalid kernel binding: {}", e.cause.message()); },
          [](const E::Storage& e) { return fmt::format("invalid tensor storage view: {}", e.cause.message()); },
      },
      variant);
}

// The pointer refers into this error's own variant, so it dies with the error or when another case
// is assigned. Unlike message(), the visitor ends in a catch-all: a new case that wraps a cause
// yields nullptr here until it gets its own lambda.
const ExpansionCause* ExpansionError::cause() const {
  return std::visit(support::Overloaded{
                        [](const Layout& e) -> const ExpansionCause* { return &e.cause; },
                        [](const Kernel& e) -> const ExpansionCause* { return &e.cause; },
                        [](const Storage& e) -> const ExpansionCause* { return &e.cause; },
                        [](const auto&) -> const ExpansionCause* { return nullptr; },
                    },
                    variant);
}

// Appends the held error alone, without a name for the wrapper, so a wrapped layout error shows
// directly inside the Layout case.
void debug_write(std::string& out, const ExpansionCause& cause) {
  std::visit([&](const auto& e) { out += support::debug(e); }, cause.variant);
}

void debug_write(std::string& out, const ExpansionError& error) {
  using E = ExpansionError;
  // Cases without data append their bare name; those with data go through DebugTuple, whose field
  // prints the payload. Like message(), the list must cover every case to compile.
  std::visit(support::Overloaded{
                 [&](const E::EmptyTileGroup&) { out += "EmptyTileGroup"; },
                 [&](const E::UnknownValue& e) { support::DebugTuple(out, "UnknownValue").field(e.value).finish(); },
                 [&](const E::ResultArity&) { out += "ResultArity"; },
                 [&](const E::InvalidOperatorPlan&) { out += "InvalidOperatorPlan"; },
                 [&](const E::InvalidCopyPlan&) { out += "InvalidCopyPlan"; },
                 [&](const E::InvalidRepeat&) { out += "InvalidRepeat"; },
                 [&](const E::RepeatRequiresInPlace& e) {
                   support::DebugTuple(out, "RepeatRequiresInPlace").field(e.position).finish();
                 },
                 [&](const E::IdOverflow&) { out += "IdOverflow"; },
                 [&](const E::Layout& e) { support::DebugTuple(out, "Layout").field(e.cause).finish(); },
                 [&](const E::Kernel& e) { support::DebugTuple(out, "Kernel").field(e.cause).finish(); },
                 [&](const E::Storage& e) { support::DebugTuple(out, "Storage").field(e.cause).finish(); },
             },
             error.variant);
}

}  // namespace zaz_ozazoda::low::expand
