/*
 * Turns a replay error into its one-line text and gives access to the error nested in a failed
 * read. The text comes from visiting the variant with a lambda per case and no catch-all, so a
 * case added to the variant needs its lambda here too. Cases that wrap a lower layer's error pass
 * on that error's own text unchanged. A failed read instead describes where the read took place
 * and leaves the reason to cause().
 */
#include "korvel/exchange_stress/replay_error.h"

#include <fmt/format.h>

#include "support/overloaded.h"

namespace korvel::exchange_stress {

// Compares the nested causes by value; a defaulted comparison would compare the shared pointers'
// addresses, so equal failures with separately allocated causes would differ.
bool ReplayError::ReadFailed::operator==(const ReadFailed& o) const {
  // Pointer equality comes first and also covers two absent causes. The dereference needs both
  // pointers set, so one null and one present cause compare unequal.
  const bool same_source = source == o.source || (source && o.source && *source == *o.source);
  return phase == o.phase && logical == o.logical && physical == o.physical && addresses == o.addresses &&
         same_source;
}

std::string ReplayError::message() const {
  using E = ReplayError;
  // The lambdas must agree on one return type: those that return a literal spell out std::string,
  // while the others get it from fmt::format or a nested message().
  return visit(support::Overloaded{
      [](const E::PhaseOutOfRange& e) { return fmt::format("exchange phase {} is out of range", e.phase); },
      [](const E::FirstTransferBeyondPhase&) -> std::string {
        return "--exchange-replay-first-transfer is beyond the selected phase";
      },
      [](const E::TransferLimitZero&) -> std::string { return "--exchange-replay-transfer-limit must be nonzero"; },
      [](const E::IntegerConversion&) -> std::string { return "out of range integral type conversion attempted"; },
      [](const E::InconsistentMetadata& e) {
        return fmt::format("exchange phase {} has inconsistent per-tile metadata", e.phase);
      },
      [](const E::Relocated& e) {
        return fmt::format("exchange phase {} uses repeat relocation; replay a concrete iteration instead", e.phase);
      },
      [](const E::UnalignedAddress& e) {
        // The 0x prefix is part of the text here, so address 4098 prints as 0x1002.
        return fmt::format("phase {} transfer {} has unaligned address 0x{:x}", e.phase, e.transfer, e.address);
      },
      [](const E::MultipleSenders& e) {
        return fmt::format("phase {} transfer {} has multiple senders", e.phase, e.transfer);
      },
      [](const E::ActivityOffsetOverflow&) -> std::string { return "activity offset overflow"; },
      [](const E::ActivityAddressOverflow&) -> std::string { return "activity address overflow"; },
      [](const E::NoSender& e) { return fmt::format("phase {} transfer {} has no sender", e.phase, e.transfer); },
      [](const E::NoReceivers& e) { return fmt::format("phase {} transfer {} has no receivers", e.phase, e.transfer); },
      [](const E::InconsistentWordCounts& e) {
        return fmt::format("phase {} transfer {} has inconsistent word counts", e.phase, e.transfer);
      },
      [](const E::UntrackedRead& e) {
        return fmt::format("phase {} transfer {} reads untracked tile {} address 0x{:x}", e.phase, e.transfer, e.tile,
                           e.address);
      },
      [](const E::ReceiveBeforeSend& e) {
        return fmt::format("phase {} transfer {} completes a receive before its send snapshot", e.phase, e.transfer);
      },
      [](const E::WrongStop& e) {
        // The # flag adds the prefix itself, so status 2 prints as 0x2; a literal 0x in front
        // would double it.
        return fmt::format("exchange replay phase {} tile {} stopped with {} (status {:#x})", e.phase, e.tile,
                           e.exception, e.status);
      },
      [](const E::UntouchedTile& e) {
        return fmt::format("exchange replay phase {} has no touched words on logical tile {}", e.phase, e.tile);
      },
      [](const E::Corrupted& e) {
        return fmt::format("exchange replay phase {} corrupted logical tile {}: {}", e.phase, e.tile, e.records);
      },
      [](const E::ReadFailed& e) {
        // The nested error's text is not included, so a caller that prints only this message loses
        // the reason for the failure.
        return fmt::format("read replay phase {} logical tile {} physical tile {} at {} sampled addresses", e.phase,
                           e.logical, e.physical, e.addresses);
      },
      [](const E::NoReadback&) -> std::string { return "exchange replay completed without reaching its readback trap"; },
      [](const E::Lowering& e) { return e.source.message(); },
      [](const E::Package& e) { return e.source.message(); },
      [](const E::Topology& e) { return e.source.message(); },
      [](const E::Driver& e) { return e.source.message(); },
  });
}

// The pointer is borrowed from the shared cause, so it must not be used after the last error that
// holds that cause is gone. It is null for the other cases and for a failed read without a source.
const ReplayError* ReplayError::cause() const {
  if (const auto* e = get<ReadFailed>()) return e->source.get();
  return nullptr;
}

}  // namespace korvel::exchange_stress
