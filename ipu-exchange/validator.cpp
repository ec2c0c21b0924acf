/*
 * Decodes a tile's finished row and compares what the decoder found with the schedule.
 * validate_tile_program runs the checks in turn: horizon, unknown instructions, outgoing base
 * writes, receive controls, then send intervals, and the first failure ends it with a schedule
 * error. Base writes and controls become lists of cycle and payload on both sides, which must be
 * equal, while sends become intervals checked against the messages in both directions. A control
 * mismatch is also logged with its surroundings, since the returned error names no cycle.
 */
#include "ipu-exchange/validator.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/log.h"

namespace ipu_exchange {
namespace {

using TimedControl = std::pair<std::uint32_t, IncomingControl>;

ExchangeError fail(std::string_view reason) { return ExchangeError::schedule(reason); }

// Up to three entries before `at`, the one at it and three after: `at` 5 in a list of 7 gives
// entries 2 to 6. Both bounds are clamped to the size, so a mismatch just past the end of a
// shorter list still gives a valid range.
std::vector<TimedControl> window(const std::vector<TimedControl>& list, std::size_t at) {
  const std::size_t first = std::min(at > 3 ? at - 3 : 0, list.size());
  const std::size_t last = std::min(at + 4, list.size());
  return {list.begin() + static_cast<std::ptrdiff_t>(first), list.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::optional<TimedControl> element(const std::vector<TimedControl>& list, std::size_t at) {
  if (at < list.size()) return list[at];
  return std::nullopt;
}

// Compares (cycle, control) pairs after sorting both sides. The order of controls within one cycle
// therefore does not matter, but cycle, stream, value and the number of duplicates must agree.
bool controls_match(std::uint16_t tile, const PlanProgramDiagnostic& diagnostic, const Chunked<ReceiveEvent>& events) {
  std::vector<TimedControl> actual;
  for (const auto& instruction : diagnostic.instructions) {
    if (const auto* c = instruction.operation.get<PlanOperation::IncomingControl>()) {
      // A standalone control counts at the end of its instruction: one that runs from 20 to 25
      // matches an event at cycle 25.
      actual.emplace_back(instruction.end, c->control);
    } else if (const auto* send = instruction.operation.get<PlanOperation::Send>()) {
      // A send issues its controls in its first cycle.
      for (const auto& control : send->controls) actual.emplace_back(instruction.start + 1, control);
    }
  }
  std::vector<TimedControl> expected;
  for (const ReceiveEvent& event : events) {
    if (event.kind == ReceiveEventKind::BaseWrite) continue;
    const auto stream = is_xpic_kind(event.kind) ? IncomingControlStream::Xpic : IncomingControlStream::Pic;
    // Only the value bits of the event's word are compared; its duration bits may differ from the
    // encoded ones.
    expected.emplace_back(event.cycle, IncomingControl{stream, incoming_control_value(stream, event.word)});
  }
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  if (actual == expected) return true;

  // Where one list is a prefix of the other, this is the shorter one's length, and element() then
  // has nothing to show for that side.
  const std::size_t first_mismatch = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
  KORVEL_EVENT(Debug, "ipu_exchange::diagnostic", "encoded incoming controls differ from the phase schedule",
               {"tile", tile}, {"first_mismatch", first_mismatch}, {"actual_len", actual.size()},
               {"expected_len", expected.size()}, {"actual", element(actual, first_mismatch)},
               {"expected", element(expected, first_mismatch)}, {"actual_window", window(actual, first_mismatch)},
               {"expected_window", window(expected, first_mismatch)});
  return false;
}

// Half-open: `end` is the first cycle after the interval, so two sends join without a gap when
// one's end equals the next one's start.
struct Interval {
  std::uint32_t start, end;
};

std::expected<void, ExchangeError> check_sends(const PlanProgramDiagnostic& diagnostic,
                                               const Chunked<ScheduledSenderRow>& senders) {
  // In row order the sends follow each other, so both starts and ends ascend.
  std::vector<Interval> sends;
  for (const auto& instruction : diagnostic.instructions) {
    const auto* send = instruction.operation.get<PlanOperation::Send>();
    // A control pair with send control 0 only carries receive controls.
    if (send != nullptr && send->send_control != std::uint8_t{0}) sends.push_back({instruction.start, instruction.end});
  }

  // Every message is covered exactly, without gaps.
  for (const ScheduledSenderRow& row : senders) {
    // The first send that ends after the message starts. For a message 10 to 30 with sends 10 to
    // 20 and 20 to 30 it is the first of them, and `reached` then goes from 20 to 30.
    auto it = std::partition_point(sends.begin(), sends.end(), [&](const Interval& s) { return s.end <= row.start; });
    // The last condition refuses an empty message, whose start is already its end.
    if (it == sends.end() || it->start != row.start || it->start >= row.end) {
      return std::unexpected(fail("encoded sender interval mismatch"));
    }
    std::uint32_t reached = it->end;
    for (++it; it != sends.end() && it->start < row.end; ++it) {
      if (it->start != reached) return std::unexpected(fail("encoded sender interval mismatch"));
      reached = it->end;
    }
    // Unequal both when the sends stop early and when the last one runs past the message.
    if (reached != row.end) return std::unexpected(fail("encoded sender interval mismatch"));
  }

  // Every send lies inside some message: among the messages starting no
  // later than it, the furthest-reaching one must cover its end.
  std::vector<Interval> rows;
  rows.reserve(senders.size());
  for (const ScheduledSenderRow& row : senders) rows.push_back({row.start, row.end});
  std::sort(rows.begin(), rows.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<std::uint32_t> reach(rows.size());
  // The running maximum lets messages nest: with 0 to 50 and 10 to 20 the reach is 50 for both, so
  // a send from 12 to 40 is still covered.
  for (std::size_t i = 0; i < rows.size(); ++i) reach[i] = std::max(rows[i].end, i > 0 ? reach[i - 1] : 0u);
  for (const Interval& send : sends) {
    const auto after = std::partition_point(rows.begin(), rows.end(),
                                            [&](const Interval& r) { return r.start <= send.start; });
    const auto count = static_cast<std::size_t>(after - rows.begin());
    if (count == 0 || reach[count - 1] < send.end) return std::unexpected(fail("unexpected encoded outgoing interval"));
  }
  return {};
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint16_t tile, std::uint32_t horizon, const Chunked<ReceiveEvent>& events,
    const Chunked<ScheduledSenderRow>& senders, std::span<const std::uint32_t> words) {
  auto diagnostic = diagnose_plan_program(words);
  if (!diagnostic) return diagnostic;
  if (diagnostic->horizon != horizon) return std::unexpected(fail("encoded tile horizon mismatch"));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> base_writes;
  for (const auto& instruction : diagnostic->instructions) {
    if (instruction.operation.is<PlanOperation::Unknown>()) {
      return std::unexpected(fail("unknown encoded exchange instruction"));
    }
    const auto* write = instruction.operation.get<PlanOperation::WriteBase>();
    // Keyed by the cycle the write ends, with the raw word as payload, so a different base
    // register is a mismatch too.
    if (write != nullptr && !write->incoming) base_writes.emplace_back(instruction.end, words[instruction.word_index]);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> scheduled_base_writes;
  for (const ReceiveEvent& event : events) {
    if (event.kind == ReceiveEventKind::BaseWrite) scheduled_base_writes.emplace_back(event.cycle, event.word);
  }
  // Compared unsorted, unlike the controls: the base write events must stand in row order.
  if (base_writes != scheduled_base_writes) return std::unexpected(fail("encoded outgoing base mismatch"));

  if (!controls_match(tile, *diagnostic, events)) return std::unexpected(fail("encoded incoming-control mismatch"));
  if (auto sends = check_sends(*diagnostic, senders); !sends) return std::unexpected(sends.error());
  return diagnostic;
}

}  // namespace ipu_exchange
