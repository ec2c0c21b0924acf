/*
 * Turns stress errors into text and lets one error wrap another. Each kind of error has its own
 * handler that formats the values it carries, while errors taken over from other libraries answer
 * with their own message. A wrapped error shows only the outer text; callers reach the inner one
 * by asking for the cause, step by step.
 */
#include "korvel/exchange_stress/error.h"

#include "support/overloaded.h"

namespace korvel::exchange_stress {

std::string StressError::message() const {
  // No handler here is a catch-all, so a newly added kind of error needs its own entry.
  return visit(support::Overloaded{
      [](const ActiveTiles& e) { return fmt::format("exchange stress requires 2..={} active tiles", e.maximum); },
      [](const OverlapTiles&) { return std::string("the exchange overlap sweep requires at least three active tiles"); },
      [](const ZeroCases&) { return std::string("--exchange-cases must be nonzero"); },
      [](const MaxWords& e) { return fmt::format("--exchange-max-words must be in 1..={}", e.maximum); },
      [](const ZeroTransfers&) { return std::string("--exchange-max-transfers must be nonzero"); },
      [](const ZeroComputeDelay&) { return std::string("--exchange-compute-delay must be nonzero"); },
      [](const AllocationOverflow&) { return std::string("test allocation overflow"); },
      [](const DataExhausted& e) {
        // Names the two options to lower, since both the number of cases and their size use up a
        // tile's data space.
        return fmt::format("random stress data exhausted tile {}; reduce --exchange-cases or --exchange-max-words",
                           e.tile);
      },
      [](const RowSizeOverflow&) { return std::string("row size overflow"); },
      [](const RowAddressOverflow&) { return std::string("row address overflow"); },
      [](const RowRegion& e) { return fmt::format("{} stress cases exceed the exchange-row test region", e.cases); },
      [](const IntegerConversion&) { return std::string("out of range integral type conversion attempted"); },
      [](const OutputTruncated&) { return std::string("exchange host output is truncated"); },
      [](const Corrupted& e) {
        // Only the opening bracket is added here; the closing one is in the final format string.
        // Two differences give [(3, 7, 9), (4, 8, 0)], each as index, expected and actual value in
        // decimal, and an empty list gives [].
        std::string list = "[";
        for (std::size_t i = 0; i < e.differences.size(); ++i) {
          const auto& [index, expected, actual] = e.differences[i];
          if (i > 0) list += ", ";
          list += fmt::format("({}, {}, {})", index, expected, actual);
        }
        return fmt::format("exchange corrupted logical tile {} at 0x{:x}: {}]", e.tile, e.address, list);
      },
      [](const WatchdogPanicked&) { return std::string("exchange watchdog panicked"); },
      [](const WatchdogStart& e) { return fmt::format("exchange watchdog could not start: {}", e.reason); },
      [](const DiagnosticCase& e) { return fmt::format("exchange diagnostic case {} is out of range", e.case_); },
      [](const MissingTile&) { return std::string("exchange debug region refers to a missing tile"); },
      [](const NoExactSegment&) { return std::string("exchange debug region has no exact package segment"); },
      [](const WideTiles&) { return std::string("the paired 64-bit exchange matrix requires at least four active tiles"); },
      [](const WideCases&) { return std::string("the paired 64-bit exchange matrix selects cases from 0..16"); },
      [](const WideReceiverMask&) { return std::string("paired 64-bit receiver mask must fit in two bits"); },
      [](const WidePairTiles&) { return std::string("paired 64-bit diagnostic has invalid source or receiver-pair tiles"); },
      [](const WidePayload&) {
        // The bounds are part of the text, unlike the maximum of the word-count error above, which
        // travels with the error. A change to the accepted range has to be repeated here.
        return std::string("paired 64-bit exchange payload must contain 128..=8296 even u32 words");
      },
      [](const WideElement&) {
        return std::string("paired exchange bank matrix payloads do not fit within their selected memory elements");
      },
      [](const WideRowRegion&) { return std::string("paired exchange rows exceed the diagnostic row region"); },
      [](const Instruction& e) { return e.source.message(); },
      [](const PhaseOutOfRange& e) { return fmt::format("exchange phase {} is out of range", e.phase); },
      [](const FirstTransferBeyondPhase&) -> std::string {
        // A bare literal would make the handler return a character pointer, so the return type is
        // spelled out to agree with the other handlers.
        return "--exchange-replay-first-transfer is beyond the selected phase";
      },
      [](const TransferLimitZero&) -> std::string { return "--exchange-replay-transfer-limit must be nonzero"; },
      [](const InconsistentMetadata& e) {
        return fmt::format("exchange phase {} has inconsistent per-tile metadata", e.phase);
      },
      [](const Relocated& e) {
        return fmt::format("exchange phase {} uses repeat relocation; replay a concrete iteration instead", e.phase);
      },
      [](const UnalignedAddress& e) {
        return fmt::format("phase {} transfer {} has unaligned address 0x{:x}", e.phase, e.transfer, e.address);
      },
      [](const MultipleSenders& e) {
        return fmt::format("phase {} transfer {} has multiple senders", e.phase, e.transfer);
      },
      [](const ActivityOffsetOverflow&) -> std::string { return "activity offset overflow"; },
      [](const ActivityAddressOverflow&) -> std::string { return "activity address overflow"; },
      [](const NoSender& e) { return fmt::format("phase {} transfer {} has no sender", e.phase, e.transfer); },
      [](const NoReceivers& e) { return fmt::format("phase {} transfer {} has no receivers", e.phase, e.transfer); },
      [](const InconsistentWordCounts& e) {
        return fmt::format("phase {} transfer {} has inconsistent word counts", e.phase, e.transfer);
      },
      [](const UntrackedRead& e) {
        return fmt::format("phase {} transfer {} reads untracked tile {} address 0x{:x}", e.phase, e.transfer, e.tile,
                           e.address);
      },
      [](const ReceiveBeforeSend& e) {
        return fmt::format("phase {} transfer {} completes a receive before its send snapshot", e.phase, e.transfer);
      },
      [](const WrongStop& e) {
        // The # flag writes the 0x prefix itself, so a status of 31 prints as 0x1f.
        return fmt::format("exchange replay phase {} tile {} stopped with {} (status {:#x})", e.phase, e.tile,
                           e.exception, e.status);
      },
      [](const UntouchedTile& e) {
        return fmt::format("exchange replay phase {} has no touched words on logical tile {}", e.phase, e.tile);
      },
      [](const ReplayCorrupted& e) {
        return fmt::format("exchange replay phase {} corrupted logical tile {}: {}", e.phase, e.tile, e.records);
      },
      [](const NoReadback&) -> std::string { return "exchange replay completed without reaching its readback trap"; },
      [](const Lowering& e) { return e.source.message(); },
      [](const Topology& e) { return e.source.message(); },
      [](const Exchange& e) { return e.source.message(); },
      [](const Package& e) { return e.source.message(); },
      [](const PackageFormat& e) { return e.source.message(); },
      [](const Driver& e) { return e.source.message(); },
      [](const Run& e) { return e.source.message(); },
      [](const Context& e) { return e.text; },
  });
}

// Compares the wrapped errors by value, not by pointer, so two contexts built separately from
// equal parts are equal. The first test rejects differing texts and the case where just one side
// has a source. Nested contexts are compared level by level through the same operator.
bool StressError::Context::operator==(const Context& o) const {
  if (text != o.text || !source != !o.source) return false;
  // Two absent sources count as equal, and the short circuit keeps a null pointer from being
  // dereferenced.
  return !source || *source == *o.source;
}

// Puts the source on the heap, because an error cannot contain another of its own type directly.
// Copies of the result share that one source, which is const, so no copy can change what another
// one sees.
StressError StressError::context(std::string text, StressError source) {
  return Context{std::move(text), std::make_shared<const StressError>(std::move(source))};
}

// Gives the next inner error, or null when this one is not a context. With context("a",
// context("b", e)) the first call leads to "b", the next to e, and a third gives null if e is no
// context. Errors that carry a library's own error also give null, as their message already is
// that error's text. The pointer is not owned by the caller and stays valid only while some copy
// of the context holds the source.
const StressError* StressError::cause() const {
  if (const auto* context = get<Context>()) return context->source.get();
  return nullptr;
}

}  // namespace korvel::exchange_stress
