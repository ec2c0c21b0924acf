// Implements ipu-exchange/phase_builder.h.
// Putting one transfer into an exchange phase: its offset-independent
// timing, the search for the earliest offset at which it fits, its
// placement, and outgoing-base switches.
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/prepared_transfer.h"
#include "ipu-exchange/words.h"
#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/parallel.h"

namespace ipu_exchange {

namespace {

using Kind = ReceiveEventKind;
using PreparedSchedules = std::vector<std::pair<std::uint16_t, TileProgramSchedule>>;

constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();
// From this many receivers on, a validated preparation encodes the touched
// schedules side by side: each encoding is short, and the pool's overhead
// would outweigh a few.
constexpr std::size_t kSideBySideReceivers = 4;
// A placement on the builder's own lane, one after the other, does so only
// when the touched rows have this many senders and controls left to encode
// between them: after a greedy placement most rows resume a few controls
// before their end, and waking the pool for each of a large multicast
// phase's placements cost far more CPU than those encodings (the pool spun
// while the main thread waited) and saved no time. Placements in lanes of
// their own, which run side by side, keep the pool.
constexpr std::size_t kSideBySideWork = 4096;
// An outgoing base write lasts 13 cycles; no control can be issued while it runs.
constexpr std::uint32_t kBaseWriteCycles = 13;

std::unexpected<ExchangeError> fail(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

std::unexpected<ExchangeError> bad_tile(std::uint16_t tile) {
  return std::unexpected(ExchangeError{ExchangeError::Tile{tile}});
}
std::unexpected<ExchangeError> duplicate_tile() {
  return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
}
// Whether tiles[j] already appears earlier in `tiles`.
bool seen_before(std::span<const std::uint16_t> tiles, std::size_t j) {
  const auto end = tiles.begin() + static_cast<std::ptrdiff_t>(j);
  return std::find(tiles.begin(), end, tiles[j]) != end;
}

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
std::uint32_t saturating_next(std::uint32_t c) { return c == kMaxCycle ? c : c + 1; }

// The first event at or after `cycle`. Placements go mostly after what a
// tile already holds, so the search starts from the end.
std::size_t first_event_at(const Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  return events.partition_point_near_end([&](const ReceiveEvent& e) { return e.cycle < cycle; });
}

// `first_event_at` for a cycle at or after one whose first event is at `from`.
std::size_t first_event_from(const Chunked<ReceiveEvent>& events, std::size_t from, std::uint32_t cycle) {
  return events.partition_point_from(from, [&](const ReceiveEvent& e) { return e.cycle < cycle; });
}

// Whether the tile issues anything but a base write at `cycle` or the cycle
// after, where a send starting at `cycle` would have to issue its own head.
bool control_at_send_start(const Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  const std::uint32_t next = saturating_next(cycle);
  for (std::size_t k = first_event_at(events, cycle); k < events.size() && events[k].cycle <= next; ++k) {
    if (events[k].kind != Kind::BaseWrite) return true;
  }
  return false;
}

// A pointer may share its cycle with a source or a teardown; the encoder
// issues the two as one pair.
bool may_share_cycle(Kind a, Kind b) {
  const auto source_or_teardown = [](Kind k) { return k == Kind::Source || k == Kind::Teardown; };
  return (a == Kind::Pointer && source_or_teardown(b)) || (b == Kind::Pointer && source_or_teardown(a));
}

// The events of the previous stream that a new window makes unnecessary: the
// format end where the same paired format continues, and the teardown where
// the new source takes over in the same cycle.
bool removed_by_window(const ReceiveEvent& e, const ReceiveStream& stream, const ReceiveWindow& window,
                       bool window_paired) {
  if (window.format_continues && stream.format_end && e.kind == Kind::Format && e.cycle == *stream.format_end &&
      (e.word & kReceiveAddressFieldMask) == 0) {
    return true;
  }
  if (window.source_start == stream.source_end && e.cycle == stream.source_end) {
    if (e.kind == Kind::Teardown && !stream.paired && !window_paired) return true;
    if (e.kind == Kind::PairedTeardown && stream.paired && window.format_continues) return true;
  }
  return false;
}

}  // namespace

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare(std::uint32_t source) const& {
  PreparedTransfer prepared;
  prepared.plan = this;
  prepared.source = source;
  auto sender_timing = scheduled_sender_timing(sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  prepared.sender_timing = *sender_timing;
  prepared.receive_timings.reserve(receivers.size());
  for (const auto& row : receivers) {
    auto timing = receive_row_timing(row, 0);
    if (!timing) return std::unexpected(timing.error());
    prepared.receive_timings.push_back(std::move(*timing));
  }
  return prepared;
}

bool PreparedTransfer::receiver_conflicts_with_send_start(std::size_t receiver) const {
  KORVEL_INVARIANT(receiver < receive_timings.size(), "receiver {} of a transfer with {} receivers", receiver,
                   receive_timings.size());
  const std::uint32_t at = saturating_next(sender_timing.start);
  const auto& events = receive_timings[receiver].events;
  return std::any_of(events.begin(), events.end(), [&](const ReceiveEvent& e) { return e.cycle == at; });
}

void debug_write(std::string& out, const TransferTiming& t) {
  support::DebugStruct(out, "TransferTiming")
      .field("payloads", t.payloads)
      .field("send_start", t.send_start)
      .field("send_end", t.send_end)
      .field("sender_horizon", t.sender_horizon)
      .field("horizon", t.horizon)
      .finish();
}

std::expected<void, ExchangeError> PhaseProgramBuilder::check_endpoints(std::uint16_t sender,
                                                                        std::span<const std::uint16_t> receivers,
                                                                        const PreparedTransfer& prepared) const {
  KORVEL_INVARIANT(prepared.plan != nullptr, "a prepared transfer without its plan");
  if (receivers.size() != prepared.receive_timings.size()) return fail("receiver row count");
  if (sender >= schedules_.size()) return bad_tile(sender);
  return {};
}

std::expected<TransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t count, ReceiveWindows* windows) const {
  return transfer_timing_at(lane_, sender, receivers, prepared, offset, count, windows);
}

std::expected<TransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t count, ReceiveWindows* windows) const {
  if (windows != nullptr) windows->complete = false;
  // The transfer on trial is already in the schedules; its timing was taken
  // before it went in.
  if (staged_for(lane, sender, receivers, prepared, offset, count)) return lane.staged->timing;
  settle(lane);
  if (windows != nullptr) return time_transfer(sender, receivers, prepared, offset, count, *windows);
  ReceiveWindows found;
  return time_transfer(sender, receivers, prepared, offset, count, found);
}

bool ReceiveWindows::hold_for(std::span<const TileProgramSchedule> schedules, std::span<const std::uint16_t> tiles,
                              std::uint32_t at, std::uint32_t words) const {
  if (!complete || offset != at || count != words || !std::ranges::equal(receivers, tiles)) return false;
  for (std::size_t j = 0; j < tiles.size(); ++j) {
    if (tiles[j] >= schedules.size() || schedules[tiles[j]].stream() != streams[j]) return false;
  }
  return true;
}

std::expected<TransferTiming, ExchangeError> PhaseProgramBuilder::timing_of(const PreparedTransfer& prepared,
                                                                           std::uint32_t offset,
                                                                           std::span<const ReceiveWindow> windows) {
  TransferTiming timing;
  const auto sender_horizon = support::checked_add(offset, prepared.sender_timing.horizon);
  if (!sender_horizon) return fail("sender event horizon overflow");
  // The payload lies within the row, so neither sum can overflow.
  timing.send_start = offset + prepared.sender_timing.start;
  timing.send_end = offset + prepared.sender_timing.end;
  timing.sender_horizon = *sender_horizon;
  timing.horizon = *sender_horizon;
  timing.payloads.reserve(windows.size());
  for (const ReceiveWindow& window : windows) {
    timing.payloads.push_back(window.payload);
    timing.horizon = std::max(timing.horizon, window.payload.horizon);
  }
  return timing;
}

std::expected<TransferTiming, ExchangeError> PhaseProgramBuilder::time_transfer(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t count, ReceiveWindows& windows) const {
  windows.complete = false;
  if (auto ok = check_endpoints(sender, receivers, prepared); !ok) return std::unexpected(ok.error());
  if (!support::checked_add(offset, prepared.sender_timing.horizon)) return fail("sender event horizon overflow");
  // The windows keep their storage from one timing to the next.
  windows.windows.resize(receivers.size());
  windows.streams.resize(receivers.size());
  for (std::size_t j = 0; j < receivers.size(); ++j) {
    const std::uint16_t r = receivers[j];
    if (r >= schedules_.size()) return bad_tile(r);
    const std::optional<ReceiveStream>& stream = schedules_[r].stream();
    if (auto placed = scheduled_receive_window(windows.windows[j], prepared.receive_timings[j], offset, count, stream);
        !placed) {
      return std::unexpected(placed.error());
    }
    windows.streams[j] = stream;
  }
  windows.receivers.assign(receivers.begin(), receivers.end());
  windows.offset = offset;
  windows.count = count;
  windows.complete = true;
  return timing_of(prepared, offset, windows.windows);
}

namespace {

// The sender's part of a transfer placed at an offset, checked against the
// sender's schedule.
struct SenderPlan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t horizon = 0;
  std::size_t index = 0;  // where the message goes among the sender's messages
};

std::expected<SenderPlan, ExchangeError> plan_sender(const TileProgramSchedule& schedule,
                                                     const PreparedTransfer& prepared, std::uint32_t offset) {
  const auto sender_horizon = support::checked_add(offset, prepared.sender_timing.horizon);
  if (!sender_horizon) return fail("sender event horizon overflow");
  SenderPlan plan;
  plan.horizon = *sender_horizon;
  plan.start = offset + prepared.sender_timing.start;
  plan.end = offset + prepared.sender_timing.end;
  if (!schedule.base_switches().empty() && plan.start < schedule.base_switches().back()) {
    return fail("send crosses outgoing base transition");
  }
  const auto& senders = schedule.senders();
  plan.index = senders.partition_point_near_end([&](const ScheduledSenderRow& row) { return row.start < plan.start; });
  if ((plan.index > 0 && senders[plan.index - 1].end > plan.start) ||
      (plan.index < senders.size() && senders[plan.index].start < plan.end)) {
    return fail("overlapping outgoing messages");
  }
  if (control_at_send_start(schedule.events(), plan.start)) return fail("unencodable initial send control");
  return plan;
}

void apply_sender(TileProgramSchedule& schedule, const SenderPlan& plan, const PreparedTransfer& prepared) {
  schedule.raise_horizon(plan.horizon);
  schedule.insert_sender(plan.index, ScheduledSenderRow{prepared.source, prepared.plan->sender, plan.start, plan.end});
}

// One receiver's part, checked against the receiver's schedule.
struct ReceivePlan {
  ReceiveWindow window;
  ReceiveStream stream;  // the tile's stream once the transfer is placed
};

// The tile's stream once the receive `window` (the row placed at `offset`
// against the tile's stream) is placed.
std::expected<ReceiveStream, ExchangeError> stream_after(const TileProgramSchedule& schedule,
                                                         const ReceiveRowTiming& timing, std::uint32_t offset,
                                                         std::uint32_t count, const ReceiveWindow& window) {
  std::optional<std::uint32_t> address_end;
  if (window.pointer_address) {
    const std::uint64_t end = std::uint64_t{*window.pointer_address} + std::uint64_t{count} * (timing.paired ? 8 : 4);
    if (end > kMaxCycle) return fail("receive address overflow");
    address_end = static_cast<std::uint32_t>(end);
  }

  const std::optional<ReceiveStream>& previous = schedule.stream();
  if (previous && (window.source_start < previous->source_end || window.payload.start < previous->payload_end)) {
    return fail("overlapping receive streams");
  }

  ReceiveStream stream;
  if (timing.paired) stream.format = format_start_value(timing);
  if (timing.format_end) {
    const auto format_end = support::checked_add(*timing.format_end, offset);
    if (!format_end) return fail("receive offset overflow");
    stream.format_end = *format_end;
  }
  stream.address_end = address_end;
  stream.source_end = window.source_end;
  stream.payload_end = window.payload.end;
  stream.paired = timing.paired;
  return stream;
}

std::expected<ReceivePlan, ExchangeError> plan_receive(const TileProgramSchedule& schedule,
                                                       const ReceiveRowTiming& timing, std::uint32_t offset,
                                                       std::uint32_t count) {
  auto window = scheduled_receive_window(timing, offset, count, schedule.stream());
  if (!window) return std::unexpected(window.error());
  auto stream = stream_after(schedule, timing, offset, count, *window);
  if (!stream) return std::unexpected(stream.error());
  return ReceivePlan{std::move(*window), *stream};
}

// Receiver j of a placement, checked as every placement checks it (a
// repeated receiver first, then one outside the phase), with its receive
// planned at `offset`.
std::expected<ReceivePlan, ExchangeError> plan_receiver(const std::vector<TileProgramSchedule>& schedules,
                                                        std::span<const std::uint16_t> receivers, std::size_t j,
                                                        const ReceiveRowTiming& timing, std::uint32_t offset,
                                                        std::uint32_t count) {
  const std::uint16_t r = receivers[j];
  if (seen_before(receivers, j)) return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
  if (r >= schedules.size()) return std::unexpected(ExchangeError{ExchangeError::Tile{r}});
  return plan_receive(schedules[r], timing, offset, count);
}

void apply_receive(TileProgramSchedule& schedule, const ReceiveWindow& window, const ReceiveStream& stream,
                   bool paired) {
  if (const std::optional<ReceiveStream> previous = schedule.stream()) {
    const std::uint32_t from =
        previous->format_end ? std::min(*previous->format_end, previous->source_end) : previous->source_end;
    const std::uint32_t to = std::max(previous->format_end.value_or(0), previous->source_end);
    std::size_t k = first_event_at(schedule.events(), from);
    while (k < schedule.events().size() && schedule.events()[k].cycle <= to) {
      if (removed_by_window(schedule.events()[k], *previous, window, paired)) {
        schedule.remove_event(k);
      } else {
        ++k;
      }
    }
  }
  for (const ReceiveEvent& e : window.events) {
    const std::size_t at = schedule.events().partition_point_near_end([&](const ReceiveEvent& x) { return x.cycle <= e.cycle; });
    schedule.insert_event(at, e);
  }
  schedule.raise_horizon(window.payload.horizon);
  schedule.set_stream(stream);
}

void apply_receive(TileProgramSchedule& schedule, const ReceivePlan& plan, bool paired) {
  apply_receive(schedule, plan.window, plan.stream, paired);
}

// About how many senders and controls encoding `schedule` goes through: those
// from its first change on when it resumes from an earlier encoding.
std::size_t work_to_encode(const TileProgramSchedule& schedule) {
  const std::size_t senders = schedule.senders().size();
  const std::size_t events = schedule.events().size();
  if (!schedule.resume_base()) return senders + events;
  return senders - std::min(senders, schedule.first_changed_sender()) + events -
         std::min(events, schedule.first_changed_event());
}

}  // namespace

std::expected<PreparedSchedules, ExchangeError> PhaseProgramBuilder::prepare_validated_side_by_side(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t count) const {
  // The touched originals first, so that every copy resumes from an encoding.
  std::vector<std::uint16_t> originals{sender};
  for (const std::uint16_t r : receivers) {
    if (r < schedules_.size()) originals.push_back(r);
  }
  support::parallel::for_each(originals.size(), [&](std::size_t i) { (void)schedules_[originals[i]].encoded(); });

  PreparedSchedules out;
  out.emplace_back(sender, schedules_[sender]);
  auto sender_plan = plan_sender(out[0].second, prepared, offset);
  if (!sender_plan) return std::unexpected(sender_plan.error());
  apply_sender(out[0].second, *sender_plan, prepared);

  // The copies change one after the other and encode side by side; an error
  // met on the way comes after the encodings of the copies made before it.
  std::optional<ExchangeError> failure;
  for (std::size_t j = 0; j < receivers.size() && !failure; ++j) {
    const std::uint16_t r = receivers[j];
    const ReceiveRowTiming& timing = prepared.receive_timings[j];
    auto plan = plan_receiver(schedules_, receivers, j, timing, offset, count);
    if (!plan) {
      failure = std::move(plan.error());
      break;
    }
    out.emplace_back(r, schedules_[r]);
    apply_receive(out.back().second, *plan, timing.paired);
  }
  const auto failed =
      support::parallel::find_first(out.size(), [&](std::size_t i) { return !out[i].second.encoded().has_value(); });
  if (failed) return std::unexpected(out[*failed].second.encoded().error());
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::expected<PreparedSchedules, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t count, bool validate) const {
  settle();
  if (auto ok = check_endpoints(sender, receivers, prepared); !ok) return std::unexpected(ok.error());
  // A sender receiving its own transfer has its copy encoded twice, after
  // the send and after the receive; that stays one after the other.
  if (validate && receivers.size() >= kSideBySideReceivers &&
      std::find(receivers.begin(), receivers.end(), sender) == receivers.end()) {
    return prepare_validated_side_by_side(sender, receivers, prepared, offset, count);
  }

  // Encoding the original first leaves a cached encoding for the copy to
  // resume from; a failure shows again on the copy.
  if (validate) (void)schedules_[sender].encoded();
  PreparedSchedules out;
  out.emplace_back(sender, schedules_[sender]);

  {
    TileProgramSchedule& copy = out[0].second;
    auto plan = plan_sender(copy, prepared, offset);
    if (!plan) return std::unexpected(plan.error());
    apply_sender(copy, *plan, prepared);
    if (validate) {
      if (auto encoded = copy.encoded(); !encoded) return std::unexpected(encoded.error());
    }
  }

  for (std::size_t j = 0; j < receivers.size(); ++j) {
    const std::uint16_t r = receivers[j];
    if (seen_before(receivers, j)) {
      return duplicate_tile();
    }
    std::size_t slot = 0;  // the sender's copy when it receives too
    if (r != sender) {
      if (r >= schedules_.size()) return bad_tile(r);
      if (validate) (void)schedules_[r].encoded();
      out.emplace_back(r, schedules_[r]);
      slot = out.size() - 1;
    }
    TileProgramSchedule& copy = out[slot].second;
    const ReceiveRowTiming& timing = prepared.receive_timings[j];
    auto plan = plan_receive(copy, timing, offset, count);
    if (!plan) return std::unexpected(plan.error());
    apply_receive(copy, *plan, timing.paired);
    if (validate) {
      if (auto encoded = copy.encoded(); !encoded) return std::unexpected(encoded.error());
    }
  }
  return out;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::place_transfer_in_place(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count, std::uint32_t sender_horizon,
    const ReceiveWindows& windows) {
  // Everything that can fail is checked before the first change, in the
  // order a placement on copies meets it, so that a failure changes nothing.
  // The windows were found against these schedules, every receiver in range.
  if (auto ok = check_endpoints(sender, receivers, prepared); !ok) return std::unexpected(ok.error());
  auto sender_plan = plan_sender(schedules_[sender], prepared, offset);
  if (!sender_plan) return std::unexpected(sender_plan.error());
  std::vector<ReceiveStream> streams;
  streams.reserve(receivers.size());
  for (std::size_t j = 0; j < receivers.size(); ++j) {
    const std::uint16_t r = receivers[j];
    if (seen_before(receivers, j)) {
      return duplicate_tile();
    }
    // Placing the send leaves the sender's stream as it is.
    auto stream = stream_after(schedules_[r], prepared.receive_timings[j], offset, count, windows.windows[j]);
    if (!stream) return std::unexpected(stream.error());
    streams.push_back(*stream);
  }
  for (std::size_t j = 0; j < held.size(); ++j) {
    const std::uint16_t h = held[j];
    if (h == sender || seen_before(held, j)) {
      return duplicate_tile();
    }
    if (h >= schedules_.size()) return bad_tile(h);
  }

  apply_sender(schedules_[sender], *sender_plan, prepared);
  for (std::size_t j = 0; j < receivers.size(); ++j) {
    apply_receive(schedules_[receivers[j]], windows.windows[j], streams[j], prepared.receive_timings[j].paired);
  }
  for (const std::uint16_t h : held) {
    schedules_[h].raise_held_until(sender_horizon);
    schedules_[h].raise_horizon(sender_horizon);
  }
  return {};
}

namespace {

// A tile's controls and messages as a placement would leave them, read
// around a few cycles: its schedule, the controls a receive window adds and
// those it makes unnecessary, and a message it adds.
class PlacedView {
 public:
  PlacedView(const TileProgramSchedule& schedule, std::span<const ReceiveEvent> added,
             const ReceiveStream* stream = nullptr, const ReceiveWindow* window = nullptr, bool paired = false)
      : schedule_(schedule), added_(added), stream_(stream), window_(window), paired_(paired) {}
  PlacedView(const TileProgramSchedule& schedule, std::uint32_t message_start, std::uint32_t message_end)
      : schedule_(schedule), message_{{message_start, message_end}} {}

  // Takes note that the schedule's first event at or after `cycle` is at
  // `index`: the view is then read around later cycles only, and looks
  // their controls up from there.
  PlacedView& with_first_event(std::uint32_t cycle, std::size_t index) {
    known_ = {cycle, index};
    return *this;
  }

  // The number of controls issued from `first` to `last`, both included.
  std::size_t controls_in(std::uint32_t first, std::uint32_t last) const {
    std::size_t n = 0;
    const auto& events = schedule_.events();
    const std::size_t from = known_ && first >= known_->first ? first_event_from(events, known_->second, first)
                                                               : first_event_at(events, first);
    for (std::size_t k = from; k < events.size() && events[k].cycle <= last; ++k) {
      if (stream_ == nullptr || !removed_by_window(events[k], *stream_, *window_, paired_)) ++n;
    }
    for (const ReceiveEvent& e : added_) n += e.cycle >= first && e.cycle <= last ? 1 : 0;
    return n;
  }
  std::size_t controls_at(std::uint32_t cycle) const { return controls_in(cycle, cycle); }
  // The message that sends at `cycle` (it starts before and ends at or
  // after it) and the message that ends at `cycle`, each as (start, end).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> message_sending_at(std::uint32_t cycle) const {
    return message_where(cycle, [&](std::uint32_t start, std::uint32_t end) { return start < cycle && cycle <= end; });
  }
  bool message_ends_at(std::uint32_t cycle) const {
    return message_where(cycle, [&](std::uint32_t, std::uint32_t end) { return end == cycle; }).has_value();
  }

 private:
  template <class Pred>
  std::optional<std::pair<std::uint32_t, std::uint32_t>> message_where(std::uint32_t cycle, Pred pred) const {
    if (message_ && pred(message_->first, message_->second)) return message_;
    // Messages do not overlap: only the last one starting before `cycle` can.
    const auto& rows = schedule_.senders();
    const std::size_t i = rows.partition_point_near_end([&](const ScheduledSenderRow& r) { return r.start < cycle; });
    if (i > 0 && pred(rows[i - 1].start, rows[i - 1].end)) return std::pair{rows[i - 1].start, rows[i - 1].end};
    return std::nullopt;
  }

  const TileProgramSchedule& schedule_;
  std::span<const ReceiveEvent> added_;
  const ReceiveStream* stream_ = nullptr;
  const ReceiveWindow* window_ = nullptr;
  bool paired_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> message_;
  std::optional<std::pair<std::uint32_t, std::size_t>> known_;  // a cycle and its first event
};

// Whether the pair of simultaneous controls at `cycle` may land on an odd
// word offset. The pair is issued a cycle early, at an even offset, and the
// encoder pads to that offset with a word of its own, which takes a cycle:
// out of a message, where the word before ends one or two cycles earlier
// (a lone control or base write, a message end, the phase entry), one or
// no such cycle is left and the row's parity decides; within a message,
// where its head or a lone control leaves only one payload word before the
// pair. A pair before it, out of a message, leaves the row aligned.
bool pair_may_misalign(const PlacedView& tile, std::uint32_t cycle) {
  if (cycle < 2) return false;
  const auto lone = [&](std::uint32_t c) { return tile.controls_at(c) == 1; };
  if (const auto message = tile.message_sending_at(cycle)) {
    return message->first + 2 == cycle || lone(cycle - 1);
  }
  for (std::uint32_t back = 1; back <= 2; ++back) {
    const std::uint32_t c = cycle - back;
    // A message's end comes after any pair within it.
    if (tile.message_ends_at(c)) return true;
    const std::size_t controls = tile.controls_at(c);
    if (controls >= 2) return false;
    if (controls == 1 || c == 0) return true;
  }
  return false;
}

// Whether a change at `cycles` leaves a pair at, or just after, one of them
// that may land on an odd word offset. Keeping pairs clear of such words
// while searching spares a search that does not encode rows from
// schedules whose rows then fail on alignment.
bool breaks_pair_spacing(const PlacedView& tile, std::initializer_list<std::uint32_t> cycles,
                         std::span<const ReceiveEvent> events = {}) {
  const auto check = [&](std::uint32_t changed) {
    const std::uint32_t last = changed > kMaxCycle - 2 ? kMaxCycle : changed + 2;
    // Controls lie far apart on most tiles: without two of them no pair forms.
    if (tile.controls_in(changed, last) < 2) return false;
    for (std::uint64_t c = changed; c <= last; ++c) {
      const auto cycle = static_cast<std::uint32_t>(c);
      if (tile.controls_at(cycle) == 2 && pair_may_misalign(tile, cycle)) return true;
    }
    return false;
  };
  return std::any_of(cycles.begin(), cycles.end(), check) ||
         std::any_of(events.begin(), events.end(), [&](const ReceiveEvent& e) { return check(e.cycle); });
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::search_offset(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const {
  if (auto ok = check_endpoints(sender, receivers, prepared); !ok) return std::unexpected(ok.error());
  const TileProgramSchedule& own = schedules_[sender];
  const std::uint32_t lead = prepared.sender_timing.start;  // row start to first send word
  const std::uint32_t send_length = prepared.sender_timing.end;

  // One window for every receiver and offset tried: its events keep their storage.
  ReceiveWindow window;
  std::uint32_t bound = lower_bound;
  // Each round checks the sender (stage 0), the held tiles (stage 1) and the
  // receivers (stage 2 + j) in turn, and each check is a function of the
  // offset alone. A round that moved the offset is followed by one that
  // confirms it; the stages from the last one that moved it on already
  // passed at that offset, and are not checked again while it holds.
  std::size_t settled_from = std::numeric_limits<std::size_t>::max();
  for (;;) {
    std::uint32_t x = bound;
    std::size_t last_moved = 0;
    const auto settled = [&](std::size_t stage) { return x == bound && stage >= settled_from; };
    const auto moved_in = [&](std::size_t stage, std::uint32_t before) {
      if (x != before) last_moved = stage;
    };
    if (!settled(0)) {
      std::uint32_t floor = own.held_until();
      if (!own.base_switches().empty()) floor = std::max(floor, own.base_switches().back());
      x = std::max(bound, saturating_sub(floor, lead));

      // The send must fall between the sender's own messages, and not where
      // the sender issues a receive control as the send starts.
      for (;;) {
        const auto send_start = support::checked_add(x, lead);
        if (!send_start) return fail("send offset overflow");
        const auto& rows = own.senders();
        const std::size_t i =
            rows.partition_point_near_end([&](const ScheduledSenderRow& row) { return row.end <= *send_start; });
        // A transfer ready long before its sender's last message passes
        // every message sent since, most of them sent back to back. Once
        // past a message, it passes the next one unless the idle stretch
        // between them takes the send's cycles after its head; a block of
        // messages whose stretches are all shorter is passed whole. Message
        // ends ascend, so that none of a block ends before the head when its
        // first does not; the offset only grows, so that the next overflow
        // check covers the messages passed with the block.
        constexpr std::size_t kChunk = Chunked<ScheduledSenderRow>::kChunkSize;
        constexpr std::size_t kBlock = TileProgramSchedule::kSenderGapBlock;
        static_assert(kChunk % kBlock == 0, "a block of messages lies in one chunk");
        const std::vector<std::uint32_t>& gaps = own.sender_gaps();
        const bool blocks_pass = send_length >= lead;
        bool fits = false;
        for (std::size_t j = i; j < rows.size() && !fits;) {
          const std::size_t base = j - j % kChunk;
          const std::span<const ScheduledSenderRow> chunk = rows.chunk(j / kChunk);
          while (j < base + chunk.size()) {
            if (j != i && j % kBlock == 0 && blocks_pass && gaps[j / kBlock] < send_length - lead &&
                chunk[j - base].end >= lead) {
              j = std::min(j + kBlock, base + chunk.size());
              x = chunk[j - 1 - base].end - lead;
              continue;
            }
            const auto send_end = support::checked_add(x, send_length);
            if (!send_end) return fail("send offset overflow");
            if (chunk[j - base].start >= *send_end) {
              fits = true;
              break;
            }
            if (chunk[j - base].end < lead) return fail("send offset order");
            x = chunk[j - base].end - lead;  // later rows start at or after this one's end
            ++j;
          }
        }
        if (!fits && !support::checked_add(x, send_length)) return fail("send offset overflow");
        if (!control_at_send_start(own.events(), x + lead) &&
            !breaks_pair_spacing(PlacedView(own, x + lead, x + send_length), {x + lead, x + send_length})) {
          break;
        }
        if (x == kMaxCycle) return fail("send offset overflow");
        ++x;
      }
      moved_in(0, bound);
    }

    if (!settled(1)) {
      const std::uint32_t before = x;
      for (const std::uint16_t h : held) {
        if (h >= schedules_.size()) return bad_tile(h);
        const TileProgramSchedule& s = schedules_[h];
        x = std::max(x, s.held_until());
        if (!s.senders().empty()) x = std::max(x, s.senders().back().end);
      }
      moved_in(1, before);
    }

    for (std::size_t j = 0; j < receivers.size(); ++j) {
      if (settled(2 + j)) continue;
      const std::uint32_t before = x;
      const std::uint16_t r = receivers[j];
      if (r >= schedules_.size()) return bad_tile(r);
      const TileProgramSchedule& rs = schedules_[r];
      const ReceiveRowTiming& timing = prepared.receive_timings[j];
      const std::optional<ReceiveStream>& stream = rs.stream();

      // The new stream starts after the tile's last one ends.
      if (stream) {
        const auto source = timing.source ? timing.source : timing.format_start;
        if (!source) return fail("receive source timing");
        if (!timing.pointer) return fail("receive pointer event");
        x = std::max(x, saturating_sub(stream->source_end, *source));
        x = std::max(x, saturating_sub(stream->payload_end, *timing.pointer));
        if (timing.paired && !stream->paired) {
          x = std::max(x, saturating_sub(stream->payload_end, *timing.format_start));
        }
      }

      for (;;) {
        if (auto placed = scheduled_receive_window(window, timing, x, count, stream); !placed)
          return std::unexpected(placed.error());

        // No control while a base write runs (the 13 cycles up to its end).
        const auto& switches = rs.base_switches();
        std::uint64_t grow = 0;
        for (const ReceiveEvent& e : window.events) {
          const auto b = std::lower_bound(switches.begin(), switches.end(), e.cycle);
          if (b != switches.end() && std::uint64_t{*b} <= std::uint64_t{e.cycle} + (kBaseWriteCycles - 1)) {
            grow = std::max<std::uint64_t>(grow, std::uint64_t{*b} - e.cycle + 1);
          }
        }
        if (grow > 0) {
          if (std::uint64_t{x} + grow > kMaxCycle) return fail("base control collision overflow");
          x += static_cast<std::uint32_t>(grow);
          continue;
        }

        // One clash is enough to move on: most rounds of this loop end in
        // one, and checking the window's other events then was wasted.
        bool clash = false;
        const auto& events = rs.events();
        const auto& rows = rs.senders();
        // The window's controls ascend, and are looked up one after the
        // other from the first event near the first of them; so are the
        // messages whose heads they could meet.
        const std::uint32_t near = window.events.empty() ? 0 : saturating_sub(window.events.front().cycle, 2);
        const std::size_t near_event = first_event_at(events, near);
        std::size_t event_from = near_event;
        std::optional<std::size_t> row_from;
        for (const ReceiveEvent& e : window.events) {
          event_from = first_event_from(events, event_from, e.cycle);
          for (std::size_t k = event_from; !clash && k < events.size() && events[k].cycle == e.cycle; ++k) {
            const bool removed = stream && removed_by_window(events[k], *stream, window, timing.paired);
            if (!removed && !may_share_cycle(events[k].kind, e.kind)) clash = true;
          }
          if (clash) break;
          // The tile's own send heads take the cycle they start at and the next.
          const auto head_before = [&](const ScheduledSenderRow& row) { return std::uint64_t{row.start} + 1 < e.cycle; };
          const std::size_t i =
              row_from ? rows.partition_point_from(*row_from, head_before) : rows.partition_point_near_end(head_before);
          row_from = i;
          if (i < rows.size() && rows[i].start <= e.cycle) {
            clash = true;
            break;
          }
        }
        if (!clash) {
          PlacedView placed(rs, window.events, stream ? &*stream : nullptr, &window, timing.paired);
          placed.with_first_event(near, near_event);
          // A window whose own controls break the spacing breaks it at any
          // offset: finding out whether it encodes is left to the rows.
          static const TileProgramSchedule kEmpty;
          clash = breaks_pair_spacing(placed, {}, window.events) &&
                  !breaks_pair_spacing(PlacedView(kEmpty, window.events), {}, window.events);
        }
        if (!clash) break;
        if (x == kMaxCycle) return fail("receive offset overflow");
        ++x;
      }
      moved_in(2 + j, before);
    }

    if (x == bound) return x;
    bound = x;
    settled_from = last_moved;
  }
}

namespace {

bool matches(const StagedTransfer& s, std::uint16_t sender, std::span<const std::uint16_t> receivers,
             const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count) {
  return s.source == prepared.source && s.sender == sender &&
         std::equal(s.receivers.begin(), s.receivers.end(), receivers.begin(), receivers.end()) &&
         s.sender_words == prepared.plan->sender && s.receiver_words == prepared.plan->receivers &&
         s.offset == offset && s.count == count;
}

}  // namespace

bool PhaseProgramBuilder::staged_for(const Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                     const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count) {
  return lane.staged && matches(*lane.staged, sender, receivers, prepared, offset, count);
}

bool PhaseProgramBuilder::staged_for(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                     const PreparedTransfer& prepared, std::uint32_t offset,
                                     std::uint32_t count) const {
  return staged_for(lane_, sender, receivers, prepared, offset, count);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::charge_validation(
    std::uint16_t sender, std::span<const std::uint16_t> receivers) const {
  if (!validation_budget_) return {};
  // Encoding work grows with what the touched tiles already hold.
  std::uint64_t cost = 0;
  const auto add = [&](std::uint16_t tile) -> std::expected<void, ExchangeError> {
    if (tile >= schedules_.size()) return bad_tile(tile);
    const TileProgramSchedule& s = schedules_[tile];
    cost = support::sat_add(cost, support::sat_add(support::sat_add(s.senders().size(), s.events().size()), 1));
    return {};
  };
  if (auto ok = add(sender); !ok) return ok;
  for (const std::uint16_t r : receivers) {
    if (auto ok = add(r); !ok) return ok;
  }
  // Only ever decreased, and never below zero, so holders may share it.
  std::atomic<std::uint64_t>& budget = *validation_budget_;
  std::uint64_t left = budget.load(std::memory_order_relaxed);
  while (left >= cost) {
    if (budget.compare_exchange_weak(left, left - cost, std::memory_order_relaxed)) return {};
  }
  return std::unexpected(ExchangeError{ExchangeError::ValidationBudgetExceeded{}});
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const {
  return earliest_transfer_offset_deferred(lane_, sender, held, receivers, prepared, count, lower_bound);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const {
  settle(lane);
  return search_offset(sender, held, receivers, prepared, count, lower_bound);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::try_transfer_at(Lane& lane, std::uint16_t sender,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t offset, std::uint32_t count,
                                                                       StagedTransfer& staged) {
  // The same checks and failures, in the same order, as `prepare_transfer_at`
  // with validation, which works on copies.
  if (auto ok = check_endpoints(sender, receivers, prepared); !ok) return ok;
  const bool side_by_side = receivers.size() >= kSideBySideReceivers &&
                            std::find(receivers.begin(), receivers.end(), sender) == receivers.end();
  std::vector<TileProgramSchedule::Trial>& trials = lane.trials;
  if (trials.size() < receivers.size() + 1) trials.resize(receivers.size() + 1);
  std::vector<std::uint16_t>& tried = staged.tried;
  tried.clear();
  const auto open = [&](std::uint16_t tile) -> TileProgramSchedule& {
    TileProgramSchedule& schedule = schedules_[tile];
    if (!schedule.on_trial()) {
      schedule.begin_trial(trials[tried.size()]);
      tried.push_back(tile);
    }
    return schedule;
  };
  const auto fail_with = [&](ExchangeError error) -> std::expected<void, ExchangeError> {
    revert_trials(tried);
    tried.clear();
    return std::unexpected(std::move(error));
  };

  TileProgramSchedule& own = open(sender);
  auto sender_plan = plan_sender(own, prepared, offset);
  if (!sender_plan) return fail_with(std::move(sender_plan.error()));
  apply_sender(own, *sender_plan, prepared);
  if (!side_by_side) {
    if (auto encoded = own.encode_in_place(); !encoded) return fail_with(encoded.error());
  }

  // Side by side, the touched schedules change one after the other and
  // encode together; an error met on the way comes after the encodings of
  // the schedules changed before it.
  std::optional<ExchangeError> failure;
  for (std::size_t j = 0; j < receivers.size(); ++j) {
    const std::uint16_t r = receivers[j];
    const ReceiveRowTiming& timing = prepared.receive_timings[j];
    auto plan = plan_receiver(schedules_, receivers, j, timing, offset, count);
    if (!plan) {
      failure = std::move(plan.error());
      break;
    }
    TileProgramSchedule& schedule = open(r);
    apply_receive(schedule, *plan, timing.paired);
    if (!side_by_side) {
      if (auto encoded = schedule.encode_in_place(); !encoded) {
        failure = encoded.error();
        break;
      }
    }
  }
  if (side_by_side) {
    const auto encode_fails = [&](std::size_t i) { return !schedules_[tried[i]].encode_in_place().has_value(); };
    bool on_the_pool = &lane != &lane_;
    if (!on_the_pool) {
      std::size_t work = 0;
      for (const std::uint16_t tile : tried) work += work_to_encode(schedules_[tile]);
      on_the_pool = work >= kSideBySideWork;
    }
    std::optional<std::size_t> failed;
    if (on_the_pool) {
      failed = support::parallel::find_first(tried.size(), encode_fails);
    } else {
      for (std::size_t i = 0; i < tried.size() && !failed; ++i) {
        if (encode_fails(i)) failed = i;
      }
    }
    if (failed) return fail_with(schedules_[tried[*failed]].encoded().error());
  }
  if (failure) return fail_with(std::move(*failure));
  return {};
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) {
  return earliest_transfer_offset(lane_, sender, held, receivers, prepared, count, lower_bound);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) {
  // A search that found the staged offset, started again from that offset,
  // finds it again at once: its last round began there.
  if (staged_for(lane, sender, receivers, prepared, lower_bound, count)) return lower_bound;
  // Searching needs the schedules as they were: the transfer on trial is
  // taken back, and put on trial again unpaid if the search comes back to it.
  std::optional<StagedTransfer> taken_back = std::exchange(lane.staged, std::nullopt);
  if (taken_back) revert_trials(taken_back->tried);
  std::uint32_t bound = lower_bound;
  for (;;) {
    const auto offset = search_offset(sender, held, receivers, prepared, count, bound);
    if (!offset) return offset;
    const bool again = taken_back && matches(*taken_back, sender, receivers, prepared, *offset, count);
    taken_back.reset();
    if (!again) {
      if (auto charged = charge_validation(sender, receivers); !charged) return std::unexpected(charged.error());
    }
    auto timing = transfer_timing_at(lane, sender, receivers, prepared, *offset, count);
    StagedTransfer staged{sender, {receivers.begin(), receivers.end()}, prepared.source, prepared.plan->sender,
                          prepared.plan->receivers, *offset, count, {}, {}};
    auto tried = try_transfer_at(lane, sender, receivers, prepared, *offset, count, staged);
    if (!tried) {
      if (!is_pair_alignment(tried.error())) return std::unexpected(tried.error());
      if (*offset == kMaxCycle) return fail("receive offset overflow");
      bound = *offset + 1;
      continue;
    }
    if (timing) {
      staged.timing = std::move(*timing);
      lane.staged = std::move(staged);
    } else {
      // The placement fails on the timing; nothing stays on trial.
      revert_trials(staged.tried);
    }
    return offset;
  }
}

std::expected<TransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count, const ReceiveWindows* windows) {
  return append_transfer_at(lane_, sender, held, receivers, prepared, offset, count, windows);
}

std::expected<TransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    Lane& lane, std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count, const ReceiveWindows* windows) {
  if (staged_for(lane, sender, receivers, prepared, offset, count)) {
    // The transfer is on trial in the schedules already: keep it.
    StagedTransfer staged = std::move(*std::exchange(lane.staged, std::nullopt));
    for (std::size_t j = 0; j < held.size(); ++j) {
      const std::uint16_t h = held[j];
      if (h == sender || seen_before(held, j)) {
        revert_trials(staged.tried);
        return duplicate_tile();
      }
      if (h >= schedules_.size()) {
        revert_trials(staged.tried);
        return bad_tile(h);
      }
    }
    for (const std::uint16_t tile : staged.tried) schedules_[tile].keep_trial();
    for (const std::uint16_t h : held) {
      schedules_[h].raise_held_until(staged.timing.sender_horizon);
      schedules_[h].raise_horizon(staged.timing.sender_horizon);
    }
    return std::move(staged.timing);
  }
  settle(lane);
  // The windows a timing at this offset found serve as long as every
  // receiver's stream is as it was; otherwise they are found here, once for
  // the timing and the placement.
  ReceiveWindows found;
  std::expected<TransferTiming, ExchangeError> timing;
  if (windows != nullptr && windows->hold_for(schedules_, receivers, offset, count)) {
    if (auto ok = check_endpoints(sender, receivers, prepared); !ok) return std::unexpected(ok.error());
    timing = timing_of(prepared, offset, windows->windows);
  } else {
    timing = time_transfer(sender, receivers, prepared, offset, count, found);
    windows = &found;
  }
  if (!timing) return timing;
  // The touched schedules change where they are, which spares a copy of
  // each and of the chunks the change touches.
  auto placed =
      place_transfer_in_place(sender, held, receivers, prepared, offset, count, timing->sender_horizon, *windows);
  if (!placed) return std::unexpected(placed.error());
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::switch_outgoing_base(std::uint16_t tile,
                                                                             std::uint8_t base_register) {
  return switch_outgoing_base(lane_, tile, base_register);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::switch_outgoing_base(Lane& lane, std::uint16_t tile,
                                                                             std::uint8_t base_register) {
  if (base_register >= 16) return fail("put source register");
  settle(lane);
  if (tile >= schedules_.size()) return bad_tile(tile);
  const TileProgramSchedule& current = schedules_[tile];

  std::uint32_t e = current.senders().empty() ? 0 : current.senders().back().end;
  if (!current.base_switches().empty()) e = std::max(e, current.base_switches().back());
  if (auto encoded = current.encoded(); !encoded) return std::unexpected(encoded.error());

  // The write ends 13 cycles after the last thing it follows; controls that
  // fall inside those 13 cycles push it further.
  const auto& events = current.events();
  std::size_t k = events.partition_point_near_end([&](const ReceiveEvent& x) { return x.cycle <= e; });
  std::uint64_t c = std::uint64_t{e} + kBaseWriteCycles;
  const auto settle = [&]() -> std::expected<void, ExchangeError> {
    while (k < events.size() && events[k].cycle <= c) {
      e = events[k].cycle;
      ++k;
      c = std::uint64_t{e} + kBaseWriteCycles;
    }
    if (c > kMaxCycle) return fail("base switch horizon overflow");
    return {};
  };
  if (auto ok = settle(); !ok) return ok;

  const std::uint32_t word = write_base_word(false, base_register);
  for (;;) {
    TileProgramSchedule copy = current;
    const auto cycle = static_cast<std::uint32_t>(c);
    copy.insert_event(k, ReceiveEvent::base_write(cycle, word, base_register));
    copy.push_base_switch(cycle);
    copy.raise_horizon(cycle);
    auto encoded = copy.encoded();
    if (encoded) {
      schedules_[tile] = std::move(copy);
      return {};
    }
    if (!is_pair_alignment(encoded.error())) return std::unexpected(encoded.error());
    if (c == kMaxCycle) return fail("base switch horizon overflow");
    ++c;
    if (auto ok = settle(); !ok) return ok;
  }
}

}  // namespace ipu_exchange
