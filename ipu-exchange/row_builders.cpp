/*
 * Assembles the short rows of one transfer, placing the send and the receive controls on the
 * cycles at which the fabric delivers the data. The builders check counts and tiles, take travel
 * time and direction from the fabric, and turn them into delay, send and control words. The paired
 * multicast borrows the sender row and the checks of the ordinary one, then changes the send
 * control and rebuilds the receiver rows. Rows can leave the builders with address or source
 * fields still open, which the patch and finalize functions fill in afterwards.
 */
#include "ipu-exchange/row_builders.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ipu-exchange/records.h"
#include "ipu-exchange/schedule_encoder.h"
#include "ipu-exchange/words.h"
#include "ipu-target/ipu21/fabric.h"
#include "support/log.h"

namespace ipu_exchange {
namespace {

namespace fabric = ipu_target::ipu21::fabric;

constexpr std::uint32_t kSyncWord = 0x41800003;
// The latest cycle at which a sender's first item may reach a receiver's mux.
constexpr std::int32_t kPointArrival = 112;
// Multicast send starts and source selections are cycle counts in the
// 12-bit field of an XPIC control.
constexpr std::int64_t kMaxMulticastCycle = 4095;
// The longest payload the sender row's head and one continuation can carry.
constexpr std::uint32_t kMaxPrimitiveWords = 64 + 4096;
// The receive address a multicast receiver row names until placement patches it.
constexpr std::uint32_t kPointerPlaceholder = 0x14000;

// The tiles in ascending order, or nothing when one repeats.
std::optional<std::vector<std::uint16_t>> distinct_sorted(std::span<const std::uint16_t> tiles) {
  // Sorting puts equal tiles next to each other, so one adjacent search finds a repeat. The sorted
  // copy also serves the binary searches in `paired_multicast`.
  std::vector<std::uint16_t> sorted(tiles.begin(), tiles.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  return sorted;
}

std::unexpected<ExchangeError> fail(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// Appends words to a nine-word row; callers never exceed it.
struct RowWriter {
  // Starts as zeros, so the words after the end word need no further writes.
  std::array<std::uint32_t, 9> row{};
  std::size_t size = 0;
  // `at` throws on a tenth word instead of writing past the array.
  void push(std::uint32_t w) { row.at(size++) = w; }
};

// Zero has to be refused before `ordinary_receiver_tail` runs, since it computes w - 1 and would
// wrap.
bool valid_count(std::uint32_t words) { return words >= 1 && words <= kMaxTransferWords; }

// Accepts three encodings: top five bits 01111, the continuation form 0x70000000 with bit 20
// clear, and words from 0xF0000000 up whose low two bits are not both zero. `set_sender_control`
// overwrites the low three bits of whatever matches, so a looser test would damage delay or end
// words.
bool is_send_word(std::uint32_t w) {
  return (w >= 0x78000000 && w <= 0x7FFFFFFF) || (w & 0xF8100000) == 0x70000000 ||
         (w >= 0xF0000000 && (w & 3) != 0);
}

}  // namespace

std::expected<SenderRow, ExchangeError> primitive_sender_row(std::uint32_t words, std::uint32_t control,
                                                             std::int32_t delay) {
  // A longer payload would not fit the continuation word's count field.
  if (words == 0 || control >= 8 || words > kMaxPrimitiveWords) return fail("send instruction operand");
  // The delay word holds at most 0x80000 cycles; any negative delay means none.
  if (delay >= static_cast<std::int32_t>(kMaxDelayCycles)) {
    return fail("sender delay");
  }
  // The wait is c + 1 cycles, so -1 stands for no wait and lower values collapse to it.
  const std::int64_t c = std::max<std::int32_t>(delay, -1);
  RowWriter w;
  w.push(kSyncWord);
  if (c >= 0) w.push(delay_word(static_cast<std::uint32_t>(c + 1)));
  w.push(explicit_send_word(std::min(words, kMaxSendpicpItems), 0, control));
  if (words > kMaxSendpicpItems) w.push(continuation_word(words - kMaxSendpicpItems, control));
  // Pad so that the row spans at least six cycles from its sync to its end.
  if (static_cast<std::int64_t>(words) + c < 5) {
    // Wait, payload and padding add up to (c + 1) + words + (5 - words - c) = 6 cycles. One word
    // with delay 0 gives 1 + 1 + 4, and one word without a delay gives 0 + 1 + 5.
    w.push(delay_word(static_cast<std::uint32_t>(5 - static_cast<std::int64_t>(words) - c)));
  }
  w.push(kReturnWord);
  return w.row;
}

// The teardown (low bits 0x640) and the receive pointer change places at 52 words: a shorter
// payload is torn down before its pointer is due, a longer one after it. `multicast` relies on
// this order to find the pointer word. `w` must be at least 1.
std::array<std::uint32_t, 4> ordinary_receiver_tail(std::uint32_t w, std::uint32_t k) {
  if (w < 52) {
    // The pointer's count is reduced by w because the teardown in front of it has already used
    // those cycles. For w = 10 and k = 4 the teardown field is 9 and the pointer field 45, where
    // the long form would hold 55.
    return {0x64000640 | (((w - 1) & 0xFFF) << 14), 0x60000000 | (((k - w + 51) & 0x7F) << 19), 0x40A00004 + w,
            kReturnWord};
  }
  // Counts of 52 and 53 both give a teardown field of 0; the maximum keeps 52 from wrapping below
  // zero.
  return {0x60000000 | (((k + 51) & 0x7F) << 19), 0x64000640 | (((std::max(w, 53u) - 53) & 0xFFF) << 14), 0x40A00038,
          kReturnWord};
}

std::expected<PointToPoint, ExchangeError> point_to_point(const ipu_target::Topology& topology,
                                                          std::uint16_t sender, std::uint16_t receiver,
                                                          std::uint32_t words) {
  if (!valid_count(words)) return std::unexpected(ExchangeError{ExchangeError::Count{words}});
  if (sender == receiver) return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
  for (const std::uint16_t t : {sender, receiver}) {
    if (t >= topology.tile_count()) return std::unexpected(ExchangeError{ExchangeError::Tile{t}});
  }
  const std::uint16_t ps = topology[sender];
  const std::uint16_t pr = topology[receiver];
  const std::int32_t l = fabric::time_to_mux(ps, pr);
  const std::uint32_t d = fabric::direction(ps, pr);
  // The wait of 112 - l cycles has to lie between 0 and the longest delay. At l = -0x7FF90 it is
  // 0x70 + 0x7FF90 = 0x80000 cycles, and an arrival later than 112 cannot be brought forward.
  if (l > kPointArrival || l < -0x7FF90) return fail("sender delay");
  if (d >= 8) return fail("send instruction operand");

  PointToPoint out;
  RowWriter s;
  s.push(kSyncWord);
  // Wait so that the first item reaches the receiver's mux at cycle 112.
  if (l < kPointArrival) s.push(delay_word(static_cast<std::uint32_t>(kPointArrival - l)));
  s.push(explicit_send_word(std::min(words, kMaxSendpicpItems), 0, d));
  if (words > kMaxSendpicpItems) s.push(continuation_word(words - kMaxSendpicpItems, d));
  // A short send to a far receiver ends early; stretch it to the receiver's pace.
  const std::int64_t slack = static_cast<std::int64_t>(l) - words;
  // With the wait in front, the row comes to (112 - l) + words + (l - words - 106) = 6 cycles, the
  // same least span that `primitive_sender_row` keeps. For l = 110 and one word that is 2 + 1 + 3.
  if (slack > 106) s.push(delay_word(static_cast<std::uint32_t>(slack - 106)));
  s.push(kReturnWord);
  out.sender = s.row;

  const auto tail = ordinary_receiver_tail(words, 2u * (pr >> 6));
  out.receiver.patch_index = 1;
  // The second word has the form that `multicast` builds: 0x1C0000 is 112 << 14, the arrival cycle
  // the sender was delayed to. Its low 13 bits stay zero until `finalize_point_receiver` fills in
  // the source.
  out.receiver.words = {kSyncWord, 0x641C0000, tail[0], tail[1], tail[2], tail[3], 0, 0};

  KORVEL_EVENT(Debug, "ipu_exchange", "assembled point-to-point exchange", {"sender_logical", sender},
               {"receiver_logical", receiver}, {"count", words});
  return out;
}

std::expected<MulticastPlan, ExchangeError> multicast(const ipu_target::Topology& topology, std::uint16_t sender,
                                                      std::span<const std::uint16_t> receivers,
                                                      std::uint32_t words, std::uint32_t schedule_offset) {
  if (!valid_count(words)) return std::unexpected(ExchangeError{ExchangeError::Count{words}});
  if (sender >= topology.tile_count()) return std::unexpected(ExchangeError{ExchangeError::Tile{sender}});
  const ExchangeError receiver_set{ExchangeError::ReceiverSet{}};
  // The sender may be one of several receivers, but it cannot be the only one.
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender)) return std::unexpected(receiver_set);
  for (const std::uint16_t r : receivers) {
    if (r >= topology.tile_count()) return std::unexpected(receiver_set);
  }
  if (!distinct_sorted(receivers)) return std::unexpected(receiver_set);

  const std::uint16_t ps = topology[sender];
  std::vector<std::int32_t> arrival;
  arrival.reserve(receivers.size());
  for (const std::uint16_t r : receivers) arrival.push_back(fabric::time_to_mux(ps, topology[r]));
  const std::int32_t earliest = *std::min_element(arrival.begin(), arrival.end());
  // Start late enough that no receiver would have to be armed before its sync.
  const std::int64_t start = static_cast<std::int64_t>(schedule_offset) + std::max<std::int64_t>(0, -earliest);
  // An earliest arrival of -3 with offset 0 gives start 3, so that receiver selects its source at
  // cycle 0. Because start is at least -earliest, none of the receive cycles computed below is
  // negative and the cast to unsigned keeps their value.
  if (start > kMaxMulticastCycle) return fail("multicast start cycle");

  const std::uint32_t control = receivers.size() == 1 ? fabric::direction(ps, topology[receivers[0]]) : 3;
  // `primitive_sender_row` waits one cycle more than its delay argument, hence start - 1. A start
  // of 0 passes -1, which produces no delay word.
  auto sender_row = primitive_sender_row(words, control, static_cast<std::int32_t>(start - 1));
  if (!sender_row) return std::unexpected(sender_row.error());

  MulticastPlan plan;
  plan.sender = *sender_row;
  plan.receivers.reserve(receivers.size());
  const std::uint32_t source = ps & 0x1FFF;
  for (std::size_t j = 0; j < receivers.size(); ++j) {
    const std::uint16_t pr = topology[receivers[j]];
    const std::int64_t reach = start + arrival[j];
    // The start can fit while a distant receiver's selection does not. The count is placed at bit
    // 14, and a value over 12 bits would run into the upper bits of the control.
    if (reach > kMaxMulticastCycle) return fail("multicast receive cycle");
    const auto r = static_cast<std::uint32_t>(reach);
    const std::uint32_t column = (pr >> 6) & 0x3F;
    ReceiverRow row{};
    row[0] = kSyncWord;
    row[1] = 0x64000000 + source + (r << 14);
    // The ordinary tail, its receive pointer naming the placeholder address
    // that placement patches later.
    auto tail = ordinary_receiver_tail(words, 2 * column);
    // The index follows the order chosen by `ordinary_receiver_tail`. That function leaves bits 0
    // to 18 of the pointer word zero, so the OR sets exactly the placeholder.
    tail[words < 52 ? 1 : 0] |= kPointerPlaceholder;
    std::copy(tail.begin(), tail.end(), row.begin() + 2);
    plan.receivers.push_back(row);
  }

  KORVEL_EVENT(Debug, "ipu_exchange", "assembled multicast exchange", {"sender_logical", sender},
               {"receiver_logical", std::vector<std::uint16_t>(receivers.begin(), receivers.end())},
               {"count", words}, {"schedule_offset", schedule_offset});
  return plan;
}

std::expected<ReceiverRow, ExchangeError> paired_receiver_row(const ipu_target::Topology& topology,
                                                              std::uint16_t sender, std::uint16_t receiver,
                                                              std::uint32_t items, std::int32_t earliest) {
  for (const std::uint16_t t : {sender, receiver}) {
    if (t >= topology.tile_count()) return std::unexpected(ExchangeError{ExchangeError::Tile{t}});
  }
  const std::uint16_t ps = topology[sender];
  const std::uint16_t pr = topology[receiver];
  // Every receiver is shifted by the same amount so that the earliest selects its source no sooner
  // than cycle 1. With `earliest` at -4 the shift is 5, and from 1 upwards it is 0. The sum can be
  // negative only if `earliest` is not really the minimum.
  const std::int64_t p = static_cast<std::int64_t>(fabric::paired_time_to_mux(ps, pr)) +
                         std::max<std::int64_t>(1 - static_cast<std::int64_t>(earliest), 0);
  if (p < 0) return fail("paired source timing");
  auto early = topology.paired_receiver_is_early(receiver, sender);
  if (!early) {
    const auto* bad = early.error().get<ipu_target::TopologyError::Tile>();
    return std::unexpected(ExchangeError{ExchangeError::Tile{bad != nullptr ? bad->tile : std::uint16_t{0}}});
  }

  struct Timed {
    std::int64_t cycle;
    std::uint32_t word;
    ReceiveEventKind kind;
  };
  std::vector<Timed> timed;
  // Only the tile the fabric reaches first selects the source for the pair.
  if (*early) {
    // Bit 1 of the sender's physical number is flipped when the receiver's bit 1 is set: sender 5
    // is named as 7 for receiver 2 and as 5 for receiver 1.
    timed.push_back({p, 0x64002000 | ((ps & 0x1FFFu) ^ (pr & 2u)), ReceiveEventKind::PairedSource});
    timed.push_back({p + items, 0x64002640, ReceiveEventKind::PairedTeardown});
  }
  // The format starts 51 cycles plus twice the receiver's column after the source selection, and
  // the other two controls are timed from it.
  const std::int64_t o = p + 2 * (pr >> 6) + 51;
  const std::uint32_t d = fabric::direction(ps, pr);
  timed.push_back({o, 0x60040000 | d, ReceiveEventKind::Format});
  timed.push_back({o + 2, 0x60000000, ReceiveEventKind::PairedPointer});
  timed.push_back({o + items, 0x60040000, ReceiveEventKind::Format});
  std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) {
    if (a.cycle != b.cycle) return a.cycle < b.cycle;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.word < b.word;
  });
  for (std::size_t i = 1; i < timed.size(); ++i) {
    // Each control must have a cycle to itself here. With two items, for example, the pointer and
    // the format end both fall on o + 2, and the row is refused.
    if (timed[i].cycle == timed[i - 1].cycle) return fail("paired receive coincident controls");
  }
  // Leaves room for the 7 cycles added to the last event below: 0xFFFFFFF8 + 7 is the largest
  // 32-bit value.
  if (timed.back().cycle > 0xFFFFFFF8) return fail("paired receive horizon overflow");

  std::vector<ReceiveEvent> events;
  events.reserve(timed.size());
  for (const Timed& t : timed) {
    events.push_back(ReceiveEvent::control(static_cast<std::uint32_t>(t.cycle), t.word, t.kind));
  }
  std::vector<std::uint32_t> words{kSyncWord};
  std::uint32_t cycle = 0;
  if (auto r = append_receive_events_record(words, cycle, events, events.back().cycle + 7); !r) {
    return std::unexpected(r.error());
  }
  words.push_back(kReturnWord);
  // The encoder adds delay words where gaps are too long for a control, so the length is known
  // only now. The check has to precede the copy into nine words.
  if (words.size() > 9) return fail("paired receive row capacity");
  ReceiverRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

std::expected<MulticastPlan, ExchangeError> paired_multicast(const ipu_target::Topology& topology,
                                                             std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             std::uint32_t items) {
  if (!valid_count(items)) return std::unexpected(ExchangeError{ExchangeError::Count{items}});
  const ExchangeError receiver_set{ExchangeError::ReceiverSet{}};
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(receiver_set);
  const auto members = distinct_sorted(receivers);
  if (!members) return std::unexpected(receiver_set);
  for (const std::uint16_t r : receivers) {
    auto partner = topology.paired_logical(r);
    if (!partner || !std::binary_search(members->begin(), members->end(), *partner)) {
      return std::unexpected(receiver_set);
    }
  }

  // Supplies the tile checks and the sender row. Its receiver rows are timed for ordinary receives
  // and are replaced below.
  auto plan = multicast(topology, sender, receivers, items, 0);
  if (!plan) return plan;

  const std::uint16_t ps = topology[sender];
  // Bit 2 marks 8-byte items, as `patch_sender_address` reads it, so 7 is the shared multicast
  // value 3 with that bit added. A lone pair that does not contain the sender uses its direction
  // instead: direction 1 becomes 5.
  std::uint32_t control = 7;
  if (receivers.size() == 2 && !std::binary_search(members->begin(), members->end(), sender)) {
    control = fabric::direction(ps, topology[receivers[0]]) | 4u;
  }
  KORVEL_INVARIANT(control < 8, "paired send control {} does not fit three bits", control);
  if (auto r = set_sender_control(plan->sender, control); !r) return std::unexpected(r.error());

  // One minimum is taken over the whole set, so that all receiver rows apply the same shift and
  // stay aligned with the single send.
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t r : receivers) earliest = std::min(earliest, fabric::paired_time_to_mux(ps, topology[r]));
  plan->receivers.clear();
  for (const std::uint16_t r : receivers) {
    auto row = paired_receiver_row(topology, sender, r, items, earliest);
    if (!row) return std::unexpected(row.error());
    plan->receivers.push_back(*row);
  }
  return plan;
}

std::expected<void, ExchangeError> set_sender_control(SenderRow& row, std::uint32_t control) {
  if (control < 1 || control > 7) return fail("send control");
  // Tested before any word changes, so a row without a send word is left as it was.
  if (std::none_of(row.begin(), row.end(), is_send_word)) return fail("sender payload");
  for (auto& w : row) {
    if (is_send_word(w)) w = (w & ~7u) | control;
  }
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(SenderRow& row, std::uint32_t address) {
  const auto it = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return (w >> 27) == 0b01111; });
  const ExchangeError refused{ExchangeError::Address{address}};
  if (it == row.end()) return std::unexpected(refused);
  // The item size comes from the send control, so `set_sender_control` has to run before the
  // address is patched. Changing bit 2 afterwards would leave the field counted in the wrong unit.
  const std::uint32_t shift = (*it & 4) != 0 ? 3 : 2;
  // The 18-bit field counts items: byte address 0x14000 becomes 0x5000 with 4-byte items and
  // 0x2800 with 8-byte items. The highest address accepted for 4-byte items is 0xFFFFC.
  if ((address & ((1u << shift) - 1)) != 0 || (address >> shift) > 0x3FFFF) return std::unexpected(refused);
  *it = (*it & 0xFFE00007) + ((address >> shift) << 3);
  return {};
}

std::expected<std::array<std::uint32_t, 8>, ExchangeError> finalize_point_receiver(const PointReceiver& receiver,
                                                                                   std::uint16_t sender_physical) {
  if (receiver.patch_index >= 8 || sender_physical >= 0x2000) return fail("point receiver patch index");
  auto words = receiver.words;
  // The old source bits are cleared first, so a receiver that already names a source can be
  // finalized for another.
  words[receiver.patch_index] = (words[receiver.patch_index] & ~0x1FFFu) | sender_physical;
  return words;
}

std::expected<ReceiverRow, ExchangeError> finalize_point_receiver_row(const PointReceiver& receiver,
                                                                      std::uint16_t sender_physical) {
  auto words = finalize_point_receiver(receiver, sender_physical);
  if (!words) return std::unexpected(words.error());
  // The receiver has eight words; the ninth stays zero.
  ReceiverRow row{};
  std::copy(words->begin(), words->end(), row.begin());
  return row;
}

}  // namespace ipu_exchange
