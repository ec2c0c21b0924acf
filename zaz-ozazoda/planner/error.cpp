/*
 * Turns a lowering error into text in two forms: a sentence for the reader, and a debug form made
 * of the case name and its fields. Both visit the same error with one handler per case and no
 * catch-all, so a case added to the error needs a handler in each. Cases that wrap another error
 * hand the wording over to it.
 */
#include "zaz-ozazoda/planner/error.h"

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::planner::error {

std::string LoweringError::message() const {
  using E = LoweringError;
  // Each handler returns a std::string so that the visit has a single result type. That is why the
  // fixed texts are wrapped: a bare literal would give its lambda a different return type.
  return visit(support::Overloaded{
      [](const E::UnavailableCastChoice& c) {
        return fmt::format("cast-before-copy choice is unavailable at {}", support::debug(c.site));
      },
      [](const E::UnavailableCastStorageChoice& c) {
        return fmt::format("cast-storage choice is unavailable at {}", support::debug(c.site));
      },
      [](const E::UnknownLegacyCastChoice& c) {
        // The operation goes through its debug form, while the ordinal is formatted directly.
        return fmt::format("legacy cast choice has no constructed site: operation {}, ordinal {}",
                           support::debug(c.operation), c.ordinal);
      },
      [](const E::InvalidImplementation&) { return std::string("selected operator implementation is invalid"); },
      // The program error already shows a wrapped layout error as itself and
      // a free-text detail behind "invalid mid program: ".
      [](const E::InvalidProgram& c) { return c.error.message(); },
      [](const E::MemoryProfile& c) { return fmt::format("cannot write planner memory profile: {}", c.text); },
      [](const E::Layout& c) { return c.error.message(); },
      [](const E::Storage& c) { return c.error.message(); },
      [](const E::EmptyTileGroup&) { return std::string("mid-level lowering requires a nonzero tile count"); },
      [](const E::MissingInputType& c) {
        return fmt::format("no tensor type was supplied for graph input {}", support::debug(c.value));
      },
      [](const E::MissingShape& c) {
        return fmt::format("graph has no stored shape for value {}", support::debug(c.value));
      },
      [](const E::NoCandidate& c) {
        return fmt::format("operation {} has no legal format candidate", support::debug(c.operation));
      },
      [](const E::UnsupportedGemmBatching& c) {
        // The adjacent literals join into one format string, whose single placeholder is in the
        // first piece.
        return fmt::format(
            "GEMM operation {} has per-batch right operands; only weights broadcast across every batch dimension "
            "are currently supported",
            support::debug(c.operation));
      },
      [](const E::UnknownValue& c) {
        return fmt::format("internal lowering error: value {} is unavailable", support::debug(c.value));
      },
  });
}

// Appends to out and keeps what is already there, so an error can be written inside a larger debug
// text. Cases without data add just their name.
void debug_write(std::string& out, const LoweringError& error) {
  using E = LoweringError;
  error.visit(support::Overloaded{
      [&](const E::UnavailableCastChoice& c) { support::DebugTuple(out, "UnavailableCastChoice").field(c.site).finish(); },
      [&](const E::UnavailableCastStorageChoice& c) {
        support::DebugTuple(out, "UnavailableCastStorageChoice").field(c.site).finish();
      },
      [&](const E::UnknownLegacyCastChoice& c) {
        // The fields appear in the order of the field calls, operation before ordinal, as in the
        // message.
        support::DebugTuple(out, "UnknownLegacyCastChoice").field(c.operation).field(c.ordinal).finish();
      },
      [&](const E::InvalidImplementation&) { out += "InvalidImplementation"; },
      // The program error has no debug form of its own: its message stands in.
      [&](const E::InvalidProgram& c) { support::DebugTuple(out, "InvalidProgram").field(c.error.message()).finish(); },
      [&](const E::MemoryProfile& c) { support::DebugTuple(out, "MemoryProfile").field(c.text).finish(); },
      [&](const E::Layout& c) { support::DebugTuple(out, "Layout").field(c.error).finish(); },
      [&](const E::Storage& c) { support::DebugTuple(out, "Storage").field(c.error).finish(); },
      [&](const E::EmptyTileGroup&) { out += "EmptyTileGroup"; },
      [&](const E::MissingInputType& c) { support::DebugTuple(out, "MissingInputType").field(c.value).finish(); },
      [&](const E::MissingShape& c) { support::DebugTuple(out, "MissingShape").field(c.value).finish(); },
      [&](const E::NoCandidate& c) { support::DebugTuple(out, "NoCandidate").field(c.operation).finish(); },
      [&](const E::UnsupportedGemmBatching& c) {
        // Only the operation is recorded here; the explanation about broadcast weights appears in
        // message alone.
        support::DebugTuple(out, "UnsupportedGemmBatching").field(c.operation).finish();
      },
      [&](const E::UnknownValue& c) { support::DebugTuple(out, "UnknownValue").field(c.value).finish(); },
  });
}

}  // namespace zaz_ozazoda::planner::error
