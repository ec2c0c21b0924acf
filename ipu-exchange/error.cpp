/*
 * Turns an exchange error into text in two forms, a sentence for people and a compact dump of the
 * variant name with its fields. Both visit the same variant, so a new error case needs a lambda in
 * both functions. The last function recognises one scheduling failure by its reason text, which
 * lets a caller tell it from other schedules that cannot be encoded.
 */
#include "ipu-exchange/error.h"

#include <fmt/format.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace ipu_exchange {

std::string ExchangeError::message() const {
  // None of these lambdas is a catch-all, so an error case added to the variant without its own
  // lambda here does not compile. std::visit needs one common return type, which is why the
  // lambdas returning a literal spell out std::string; they would otherwise deduce const char*.
  return std::visit(
      support::Overloaded{
          [](const ValidationBudgetExceeded&) -> std::string {
            return "exchange incremental-encoding work budget exhausted";
          },
          [](const Tile& e) { return fmt::format("logical tile {} is out of range", e.tile); },
          [](const DuplicateTile&) -> std::string { return "exchange endpoints must be distinct"; },
          [](const Count& e) {
            // A count of 4149, for example, reads "exchange count 4149 is outside 1..=4148".
            return fmt::format("exchange count {} is outside 1..={}", e.count, kMaxTransferWords);
          },
          [](const ReceiverSet&) -> std::string { return "invalid multicast receiver set"; },
          [](const Schedule& e) { return fmt::format("exchange schedule is not encodable: {}", e.reason); },
          [](const PlanOffsetRange& e) {
            return fmt::format(
                "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} "
                "cycles",
                e.cycles, e.maximum);
          },
          [](const Address& e) { return fmt::format("tile address 0x{:x} is not encodable", e.address); },
          [](const HostPacket&) -> std::string { return "host exchange address or length is not encodable"; },
      },
      variant);
}

void debug_write(std::string& out, const ExchangeError& e) {
  std::visit(support::Overloaded{
                 [&](const ExchangeError::ValidationBudgetExceeded&) { out += "ValidationBudgetExceeded"; },
                 [&](const ExchangeError::Tile& v) { support::DebugTuple(out, "Tile").field(v.tile).finish(); },
                 [&](const ExchangeError::DuplicateTile&) { out += "DuplicateTile"; },
                 [&](const ExchangeError::Count& v) { support::DebugTuple(out, "Count").field(v.count).finish(); },
                 [&](const ExchangeError::ReceiverSet&) { out += "ReceiverSet"; },
                 [&](const ExchangeError::Schedule& v) {
                   support::DebugTuple(out, "Schedule").field(v.reason).finish();
                 },
                 [&](const ExchangeError::PlanOffsetRange& v) {
                   support::DebugStruct(out, "PlanOffsetRange")
                       .field("cycles", v.cycles)
                       .field("maximum", v.maximum)
                       .finish();
                 },
                 [&](const ExchangeError::Address& v) {
                   support::DebugTuple(out, "Address").field(v.address).finish();
                 },
                 [&](const ExchangeError::HostPacket&) { out += "HostPacket"; },
             },
             e.variant);
}

bool is_pair_alignment(const ExchangeError& e) {
  // The pointer is null for an error of another kind, and the answer is then false. The reason is
  // compared as whole text, so the code raising this failure has to use kPairAlignmentReason
  // unchanged.
  const auto* schedule = e.get<ExchangeError::Schedule>();
  return schedule != nullptr && schedule->reason == kPairAlignmentReason;
}

}  // namespace ipu_exchange
