/*
 * Renders an exchange-scheduling error as text and tells apart the one encoder refusal that merits
 * a second placement.
 */
#include "zaz-ozazoda/exchange/lowering_error.h"

#include <fmt/format.h>

#include "support/overloaded.h"

namespace zaz_ozazoda::exchange {

// The visitor has a lambda for each case and no catch-all, so a case added to `Variant` needs its
// own text here before this compiles.
std::string ExchangeLoweringError::message() const {
  return visit(support::Overloaded{
      [](const Topology& e) { return e.error.message(); },
      [](const Instruction& e) { return e.error.message(); },
      [](const Exchange& e) { return e.error.message(); },
      [](const Storage& e) { return e.error.message(); },
      [](const UnplacedShard&) { return std::string("exchange refers to an unplaced shard"); },
      [](const InvalidDestination&) { return std::string("exchange destination is not writable"); },
      [](const UnalignedPayload&) {
        // One text covers both an empty payload and one that ends partway through a word.
        return std::string("exchange payload is not a nonempty whole number of words");
      },
      [](const SizeMismatch&) { return std::string("exchange source and destination byte counts differ"); },
      [](const Overflow&) { return std::string("exchange address arithmetic overflowed"); },
      [](const IncompatibleRepeatRows& e) {
        return fmt::format("structured-repeat exchange incompatibility: {}", e.reason);
      },
      [](const DiagnosticTile& e) { return fmt::format("exchange diagnostic refers to missing tile {}", e.tile); },
      [](const InvalidSnapshot& e) { return fmt::format("invalid exchange-schedule snapshot: {}", e.reason); },
      [](const Invariant& e) { return fmt::format("exchange-schedule invariant failed: {}", e.reason); },
  });
}

// Appends to `out` and keeps what it already holds.
void debug_write(std::string& out, const ExchangeLoweringError& error) { out += error.message(); }

bool is_pair_alignment(const ExchangeLoweringError& error) {
  // Null when another case is held, so the test for it must come before `exchange->error` is read.
  const auto* exchange = error.get<ExchangeLoweringError::Exchange>();
  return exchange != nullptr && ipu_exchange::is_pair_alignment(exchange->error);
}

}  // namespace zaz_ozazoda::exchange
