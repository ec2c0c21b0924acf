/*
 * Turns a tile's sends and timed receive events into row words whose running cycle count meets the
 * events on their cycles. The encoding alternates between a run of events ahead of a message and
 * the message itself, where controls travel in words that also send payload. Both parts append to
 * one row buffer and advance one shared cycle, leaving checkpoints from which a later encoding can
 * resume after a change. Events must be sorted by cycle, and in this scheduled form control pairs
 * are kept on even word offsets. The row builders use a plain form without checkpoints, address
 * lists or pair alignment.
 */
#include "ipu-exchange/schedule_encoder.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "ipu-exchange/words.h"
#include "support/debug.h"

namespace ipu_exchange {
namespace {

// A base write lasts this many cycles; it takes effect when it ends.
constexpr std::uint32_t kBaseWriteCycles = 13;

std::unexpected<ExchangeError> fail(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// A row of plain words, for the short fixed rows of the row builders.
struct PlainRow {
  // Borrows the caller's vector and offers the same push interface as `RowBuffer`, so that
  // `encode_event_run` can serve both.
  std::vector<std::uint32_t>& words;
  std::size_t size() const { return words.size(); }
  void push(std::uint32_t word) { words.push_back(word); }
  void push_pair(std::uint32_t first, std::uint32_t second) {
    words.push_back(first);
    words.push_back(second);
  }
};

// Splits a wait into as many delay words as it needs: with a limit of 0x80000, a wait of 0x80001
// becomes 0x80000 and 1. Nothing happens when `cycle` is already at or past `target`, so callers
// must detect a late cycle themselves.
template <class Row>
void push_delays(Row& row, std::uint32_t& cycle, std::uint32_t target) {
  while (cycle < target) {
    const std::uint32_t n = std::min(target - cycle, kMaxDelayCycles);
    row.push(delay_word(n));
    cycle += n;
  }
}

bool is_continuation(std::uint32_t w) { return (w & 0xF8100000) == 0x70000000; }
// The field holds the count less one, which gives a range of 1 to 64.
std::uint32_t explicit_count(std::uint32_t w) { return ((w >> 21) & 0x3F) + 1; }
// The count less one is split into two six-bit halves, the lower one at bit 21: 100 items are
// stored as 99 = 35 + 1 * 64. The largest count is 63 + 63 * 64 + 1 = 4096.
std::uint32_t continuation_count(std::uint32_t w) { return ((w >> 21) & 0x3F) + ((w >> 14) & 0x3F) * 64 + 1; }

// Keeps the head's address and control bits. `count` must be 1 to 64, since 0 would wrap and a
// larger value would spill into the bits above the field.
std::uint32_t head_with_count(std::uint32_t head, std::uint32_t count) {
  return (head & ~(0x3Fu << 21)) | ((count - 1) << 21);
}

// The control an event issues; its stream follows from its kind.
IncomingControl control_of(const ReceiveEvent& e) {
  const auto stream = is_xpic_kind(e.kind) ? IncomingControlStream::Xpic : IncomingControlStream::Pic;
  return {stream, incoming_control_value(stream, e.word)};
}

// The two words of a control pair issued with a send of `count` words.
std::array<std::uint32_t, 2> pair_words(std::uint32_t count, std::uint32_t address, std::uint32_t control,
                                        const ReceiveEvent& xpic, const ReceiveEvent& pic) {
  return pic_pair_words(count, address, control, control_of(xpic).value, control_of(pic).value);
}

// The last cycle a control word before `next` may run to: a base write
// must start 13 cycles before its cycle, a control one cycle before.
std::int64_t lead_bound(const ReceiveEvent& next) {
  // Signed, because an early base write gives a negative bound: at cycle 5 the result is -8.
  // Callers clamp or reject such a value.
  return static_cast<std::int64_t>(next.cycle) -
         (next.kind == ReceiveEventKind::BaseWrite ? static_cast<std::int64_t>(kBaseWriteCycles) : 1);
}

template <class Events>
std::size_t group_end(const Events& events, std::size_t i, std::size_t end) {
  // Finds the group by looking at neighbours, which works only on events sorted by cycle. `end`
  // must not fall inside a group, or its tail would be taken for a separate one.
  std::size_t j = i + 1;
  while (j < end && events[j].cycle == events[i].cycle) ++j;
  return j;
}

// Only a pointer may coincide with a source or a teardown: anything else
// cannot be issued in one step.
std::expected<void, ExchangeError> check_simultaneous(const Chunked<ReceiveEvent>& events, std::size_t from) {
  // `from` has to be the first event of its group, otherwise a pair would be judged as a lone
  // event. Lone events pass whatever their kind.
  for (std::size_t i = from; i < events.size();) {
    const std::size_t j = group_end(events, i, events.size());
    if (j - i == 2) {
      auto compatible = [](ReceiveEventKind p, ReceiveEventKind x) {
        return p == ReceiveEventKind::Pointer && (x == ReceiveEventKind::Source || x == ReceiveEventKind::Teardown);
      };
      const auto a = events[i].kind, b = events[i + 1].kind;
      if (!compatible(a, b) && !compatible(b, a)) return fail("incompatible simultaneous receive controls");
    } else if (j - i > 2) {
      return fail("incompatible simultaneous receive controls");
    }
    i = j;
  }
  return {};
}

// Has to be called before the word is pushed, because it records the offset of the next word.
// `delta` is 1 when the address sits in the second word of a pair.
std::expected<void, ExchangeError> record_address_word(RowBuffer& row, std::uint32_t delta) {
  auto offset = row.next_offset();
  if (!offset) return std::unexpected(offset.error());
  if (*offset > std::numeric_limits<std::uint32_t>::max() - delta) return fail("row word offset exceeds u32");
  row.address_word_offsets.push(*offset + delta);
  return {};
}

// Like `record_address_word`, this refers to the next word and so must precede the push.
std::expected<void, ExchangeError> record_send_address(RowBuffer& row, const SendProgress& send,
                                                       std::uint32_t byte_offset) {
  auto offset = row.next_offset();
  if (!offset) return std::unexpected(offset.error());
  row.send_addresses.push(SendAddress{*offset, send.source, byte_offset, send.shift});
  return {};
}

// Encodes events[begin, end) and delays to `bound`. `context` is present in
// the scheduled form only.
template <class Row, class Events>
std::expected<void, ExchangeError> encode_event_run(Row& row, std::uint32_t& cycle, const Events& events,
                                                    std::size_t begin, std::size_t end, std::uint32_t bound,
                                                    CheckpointContext* context) {
  // Takes one group of equal-cycle events at a time. A lone control is a word that ends on the
  // event's cycle, a pair starts one cycle before it, and a base write starts 13 cycles before it.
  // Only the scheduled branches read `context`, so it may be null for plain words.
  constexpr bool kScheduled = std::is_same_v<Row, RowBuffer>;
  for (std::size_t i = begin; i < end;) {
    const std::size_t j = group_end(events, i, end);
    const std::size_t size = j - i;
    const ReceiveEvent& first = events[i];
    const std::uint32_t c = first.cycle;
    // The control words of this group may run up to the next group.
    const std::uint32_t window =
        j < end ? static_cast<std::uint32_t>(std::max<std::int64_t>(lead_bound(events[j]), 0)) : bound;

    if (first.kind == ReceiveEventKind::BaseWrite) {
      if (size != 1) return fail("base write overlaps receive control");
      // The first comparison keeps the unsigned subtraction from wrapping. With `cycle` at 20, the
      // earliest base write that still fits is at 33.
      if (c < kBaseWriteCycles || c - kBaseWriteCycles < cycle) return fail("plan delay order");
      push_delays(row, cycle, c - kBaseWriteCycles);
      if constexpr (kScheduled) {
        auto offset = row.next_offset();
        if (!offset) return std::unexpected(offset.error());
        row.outgoing_base_writes.push(OutgoingBaseWrite{*offset, first.base_register});
      }
      row.push(first.word);
      cycle = c;
    } else if (size == 2) {
      // The pair is issued one cycle before the event, and cycle 0 has no cycle before it.
      if (c == 0) return fail("receive control at phase entry");
      if (c - 1 < cycle) return fail("plan delay order");
      if constexpr (kScheduled) {
        // Spread the gap over enough delay words that the pair starts at an
        // even word offset, every word taking at least one cycle.
        std::uint32_t gap = c - 1 - cycle;
        // At cycle 10 with a pair due at 15 the gap is 4 and one delay word would do. If the row
        // holds 4 words, a second one is added and the delays become 3 and 1. A gap of 0 at an odd
        // offset has no cycle for the extra word and fails.
        std::uint32_t words = gap / kMaxDelayCycles + (gap % kMaxDelayCycles != 0 ? 1 : 0);
        if ((row.size() + words) % 2 != 0) ++words;
        if (gap < words) return fail(kPairAlignmentReason);
        for (; words > 0; --words) {
          // Takes as much of the gap as one word can hold while leaving a cycle for each delay
          // word still to come.
          const std::uint32_t n = std::min(gap - words + 1, kMaxDelayCycles);
          row.push(delay_word(n));
          gap -= n;
          cycle += n;
        }
      } else {
        push_delays(row, cycle, c - 1);
      }
      if (window < cycle) return fail("receive control order");
      if (window == cycle) return fail("empty SENDPICP interval");
      const ReceiveEvent& second = events[i + 1];
      // The plain form does not pass through `check_simultaneous`, so the combination has to be
      // checked here as well.
      if (is_xpic_kind(first.kind) && !is_pic_kind(second.kind)) return fail("SENDPICP PIC control");
      if (is_pic_kind(first.kind) && !is_xpic_kind(second.kind)) return fail("SENDPICP XPIC control");
      if (first.cycle != second.cycle) return fail("SENDPICP event time");
      const ReceiveEvent& xpic = is_xpic_kind(first.kind) ? first : second;
      const ReceiveEvent& pic = is_xpic_kind(first.kind) ? second : first;
      // The pair runs as long as the window allows, up to the limit of one send word. Any cycles
      // left over are filled by the next group or by the closing delays.
      const std::uint32_t k = std::min(window - cycle, kMaxSendpicpItems);
      if constexpr (kScheduled) {
        if (is_pointer_kind(first.kind) || is_pointer_kind(second.kind)) {
          if (auto r = record_address_word(row, 1); !r) return r;
        }
      }
      const auto [w0, w1] = pair_words(k, 0, 0, xpic, pic);
      row.push_pair(w0, w1);
      cycle += k;
    } else if (size == 1) {
      if (c < cycle) return fail("receive event order");
      // A control word has to run for at least one cycle before its event.
      if (c == cycle) return fail("receive control issue interval");
      const auto stream = incoming_control_stream(first.word);
      if (!stream) return fail("receive timed event");
      const std::uint32_t reach = *stream == IncomingControlStream::Pic ? kMaxPicControlCycles : kMaxXpicControlCycles;
      // A control word can cover the wait itself, up to the limit of its stream. If the gap is 10
      // cycles longer than that limit, a delay of 10 goes first and the control covers the rest.
      if (c - cycle > reach) push_delays(row, cycle, c - reach);
      const std::uint32_t word =
          incoming_control_word({*stream, incoming_control_value(*stream, first.word)}, c - cycle);
      if constexpr (kScheduled) {
        if (is_pointer_kind(first.kind)) {
          if (auto r = record_address_word(row, 0); !r) return r;
        }
      }
      row.push(word);
      cycle = c;
    } else {
      return fail("incompatible simultaneous receive controls");
    }
    if constexpr (kScheduled) {
      // Only a pair's word depends on what follows it; the bound it was sized
      // against decides whether a later encoding may resume after it.
      const bool pair = size == 2;
      // Taken after the push, so it describes the state with this group finished, event `j` next
      // and the current sender not yet started.
      auto checkpoint = Checkpoint::at(pair, pair ? window : 0, context->sender, j, row.size(), cycle);
      if (!checkpoint) return std::unexpected(checkpoint.error());
      context->checkpoints.push(*checkpoint);
    }
    i = j;
  }
  // An event later than `bound` has carried `cycle` past it, and the message or row end that
  // follows could no longer start on time.
  if (bound < cycle) return fail("plan delay order");
  push_delays(row, cycle, bound);
  return {};
}

// The bound a control pair at the end of a run would be sized against now.
std::uint32_t pair_window_now(const Chunked<ReceiveEvent>& events, std::size_t e, std::uint32_t next_start) {
  // Repeats the choice of window made in `encode_event_run`: an event due by `next_start` belongs
  // to the same run and limits the pair by its lead, otherwise the end of the run does. The two
  // must change together, or resuming would keep a pair of the wrong length.
  if (e < events.size() && events[e].cycle <= next_start) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(lead_bound(events[e]), 0));
  }
  return next_start;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> RowBuffer::next_offset() const {
  if (words.size() > std::numeric_limits<std::uint32_t>::max()) return fail("row word offset exceeds u32");
  return static_cast<std::uint32_t>(words.size());
}

// The words and the three offset lists are cut together so that no entry points past the end. The
// lists ascend by word offset, so the entries to keep form a prefix.
void RowBuffer::truncate(std::size_t length) {
  words.truncate(length);
  send_addresses.truncate(
      send_addresses.partition_point_near_end([&](const SendAddress& a) { return a.word < length; }));
  address_word_offsets.truncate(
      address_word_offsets.partition_point_near_end([&](std::uint32_t w) { return w < length; }));
  outgoing_base_writes.truncate(
      outgoing_base_writes.partition_point_near_end([&](const OutgoingBaseWrite& b) { return b.word < length; }));
}

std::expected<Checkpoint, ExchangeError> Checkpoint::at(bool after_pair, std::uint32_t window_end, std::size_t sender,
                                                       std::size_t event, std::size_t words, std::uint32_t cycle) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Positions are stored in 32 bits. One narrowed without this test would make a later encoding
  // resume in the wrong place.
  if (sender > kMax || event > kMax || words > kMax) return fail("schedule position exceeds u32");
  return Checkpoint{after_pair, window_end, static_cast<std::uint32_t>(sender), static_cast<std::uint32_t>(event),
                    static_cast<std::uint32_t>(words), cycle};
}

void debug_write(std::string& out, const Checkpoint& c) {
  support::DebugStruct(out, "Checkpoint")
      .field("after_pair", c.after_pair)
      .field("window_end", c.window_end)
      .field("sender", c.sender)
      .field("event", c.event)
      .field("words", c.words)
      .field("cycle", c.cycle)
      .finish();
}

// Copies the lists out and leaves the encoding as it is, so it can still serve as a base for
// resuming.
EncodedRow EncodedSchedule::finish() const {
  EncodedRow out;
  out.words = row.words.to_vector();
  out.send_addresses = row.send_addresses.to_vector();
  out.address_word_offsets = row.address_word_offsets.to_vector();
  out.outgoing_base_writes = row.outgoing_base_writes.to_vector();
  return out;
}

std::expected<void, ExchangeError> append_receive_events_record(RowBuffer& row, std::uint32_t& cycle,
                                                                const Chunked<ReceiveEvent>& events,
                                                                std::size_t begin, std::size_t end,
                                                                std::uint32_t bound, CheckpointContext& context) {
  return encode_event_run(row, cycle, events, begin, end, bound, &context);
}

// `words` may already hold a prefix, such as the sync word that `paired_receiver_row` puts there,
// and `cycle` is advanced for the caller.
std::expected<void, ExchangeError> append_receive_events_record(std::vector<std::uint32_t>& words,
                                                                std::uint32_t& cycle,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t bound) {
  PlainRow row{words};
  return encode_event_run(row, cycle, events, 0, events.size(), bound, nullptr);
}

// Sends exactly `count` payload items ahead of a control word. When a pair comes next, it also
// makes sure the row ends on an even offset.
std::expected<void, ExchangeError> emit_sender_words(RowBuffer& row, std::uint32_t& cycle, SendProgress& send,
                                                     std::uint32_t count, bool pair_follows) {
  if (count > send.remaining) return fail("sender payload overflow");
  // The words that carry controls do not stand in for the head, so at least one item must go out
  // before the first control. An event one cycle after the start of the message is therefore
  // refused.
  if (count == 0 && !send.head_emitted) return fail("unencodable initial send control");
  std::vector<std::uint32_t> chunks;
  for (std::uint32_t left = count; left > 0;) {
    // Only the first chunk of a message is the head with its smaller limit; the others are
    // continuation words.
    const std::uint32_t limit = chunks.empty() && !send.head_emitted ? kMaxSendpicpItems : kMaxContinuationItems;
    chunks.push_back(std::min(left, limit));
    left -= chunks.back();
  }
  if (pair_follows && (row.size() + chunks.size()) % 2 != 0) {
    // One more word puts the pair on an even offset: split the last chunk
    // that can be split.
    auto it = std::find_if(chunks.rbegin(), chunks.rend(), [](std::uint32_t k) { return k >= 2; });
    // When no chunk holds two items, or there are no chunks because `count` is 0, the offset
    // cannot be moved.
    if (it == chunks.rend()) return fail(kPairAlignmentReason);
    const auto at = chunks.begin() + (chunks.rend() - it);  // one past the chunk
    // The rest is computed and the chunk shortened before the insertion, which may move the
    // storage and invalidate `it`. A single chunk of 5 becomes 1 and 4, so the total and the
    // cycles spent stay the same.
    const std::uint32_t rest = *it - 1;
    *it = 1;
    chunks.insert(at, rest);
  }
  for (const std::uint32_t k : chunks) {
    if (!send.head_emitted) {
      if (!is_explicit_send_word(send.head)) return fail("initial send size");
      // The head starts at the beginning of the source, hence byte offset 0.
      if (auto r = record_send_address(row, send, 0); !r) return r;
      if (k > kMaxSendpicpItems) return fail("initial send size");
      row.push(head_with_count(send.head, k));
      send.head_emitted = true;
    } else {
      row.push(continuation_word(k, send.control));
    }
    // One item takes one cycle, so the cycle and the progress counters have to move together.
    cycle += k;
    send.sent += k;
    send.remaining -= k;
  }
  if (pair_follows && row.size() % 2 != 0) return fail(kPairAlignmentReason);
  return {};
}

// Sends one message again with its controls woven in. The prepared words supply the head and the
// payload count, while the timing comes from `start` and `end`. The events in [begin, end) must be
// those due by the end of the message.
std::expected<void, ExchangeError> append_sender_message(RowBuffer& row, std::uint32_t& cycle,
                                                         const ScheduledSenderRow& message,
                                                         const Chunked<ReceiveEvent>& events, std::size_t begin,
                                                         std::size_t end) {
  if (message.start < cycle) return fail("plan delay order");
  push_delays(row, cycle, message.start);

  std::optional<std::uint32_t> head;
  std::uint32_t payload = 0;
  // Sync, delay and end words are passed over, since the wait before the send has already been
  // emitted and the row gets a single end word at its close.
  for (const std::uint32_t w : message.words) {
    std::uint32_t count = 0;
    if (is_explicit_send_word(w)) {
      if (head) return fail("multiple initial sends");
      head = w;
      count = explicit_count(w);
    } else if (is_continuation(w)) {
      count = continuation_count(w);
    } else {
      continue;
    }
    if (payload > std::numeric_limits<std::uint32_t>::max() - count) return fail("sender payload overflow");
    payload += count;
  }
  if (!head) return fail("sender payload");
  // The low three bits of the head are the send control, which also decides the item size. The
  // whole payload is still to be sent at this point.
  SendProgress send{message.source, *head, *head & 7, static_cast<std::uint8_t>(send_item_shift(*head & 7)),
                    payload,        0,     false};
  const std::uint32_t head_address = (*head >> 3) & 0x3FFFF;

  for (std::size_t i = begin; i < end;) {
    const std::size_t j = group_end(events, i, end);
    const std::size_t size = j - i;
    const std::uint32_t s = events[i].cycle;
    if (s == 0) return fail("send control at phase entry");
    if (s - 1 < cycle) return fail("send control order");
    // The control word sends payload too, so an item must be left for it. With 20 items remaining
    // at cycle 100, an event at 120 is the latest that fits.
    if (s - cycle - 1 >= send.remaining) return fail("send control beyond payload");
    // For an event at 108 and `cycle` at 100, seven items go first and the control word starts at
    // 107.
    if (auto r = emit_sender_words(row, cycle, send, s - cycle - 1, size == 2); !r) return r;

    // How long this control word may run: up to the next group, or the end
    // of the message.
    const std::int64_t limit = j < end ? lead_bound(events[j]) : static_cast<std::int64_t>(message.end);
    std::int64_t room = limit - static_cast<std::int64_t>(cycle);
    if (room < 0) return fail("send control order");
    // `size` is also the number of words this group pushes. If that would leave the next pair on
    // an odd offset, stopping one cycle early gives `emit_sender_words` an item to send in a word
    // between them.
    if (j < end && group_end(events, j, end) - j == 2 && (row.size() + size) % 2 != 0 && room > 1) {
      --room;  // leave a payload word to bring the next pair onto an even offset
    }
    // The word is limited by the next group or the message end, by the payload left, and by what
    // one send word can hold.
    const auto y = static_cast<std::uint32_t>(
        std::min<std::int64_t>({room, static_cast<std::int64_t>(send.remaining), kMaxSendpicpItems}));
    if (y == 0) return fail("empty receive-control continuation");

    const ReceiveEvent& a = events[i];
    if (size == 1) {
      // Inside a message a control has to share its word with payload, and a base write has no
      // such form here.
      if (a.kind == ReceiveEventKind::BaseWrite) return fail("base switch inside send");
      if (is_pointer_kind(a.kind)) {
        if (auto r = record_address_word(row, 0); !r) return r;
      }
      row.push(pic_send_word(y, control_of(a)));
    } else if (size == 2) {
      const ReceiveEvent& b = events[i + 1];
      // Tested before the addition, because a wrapped sum could pass the range check that follows.
      if (send.sent > std::numeric_limits<std::uint32_t>::max() - head_address) {
        return fail("SENDPICP source overflow");
      }
      // A pair names its source address again, so the items already sent are added to the head's
      // address. Both are counted in items, not bytes.
      const std::uint32_t operand = send.sent + head_address;
      if (operand > 0x3FFFF) return fail("SENDPICP operand");
      if (!is_pic_kind(a.kind) && !is_pic_kind(b.kind)) return fail("SENDPICP PIC control");
      if ((a.kind == ReceiveEventKind::BaseWrite && is_pic_kind(b.kind)) ||
          (is_pic_kind(a.kind) && !is_xpic_kind(b.kind))) {
        return fail("SENDPICP XPIC control");
      }
      if (a.cycle != b.cycle) return fail("SENDPICP event time");
      // The patch entry needs bytes: after ten 8-byte items the offset is 10 << 3 = 80.
      if (auto r = record_send_address(row, send, send.sent << send.shift); !r) return r;
      if (is_pointer_kind(a.kind) || is_pointer_kind(b.kind)) {
        if (auto r = record_address_word(row, 1); !r) return r;
      }
      const ReceiveEvent& xpic = is_xpic_kind(a.kind) ? a : b;
      const ReceiveEvent& pic = is_xpic_kind(a.kind) ? b : a;
      const auto [w0, w1] = pair_words(y, operand, send.control, xpic, pic);
      row.push_pair(w0, w1);
    } else {
      return fail("incompatible simultaneous receive controls");
    }
    cycle += y;
    send.remaining -= y;
    send.sent += y;
    i = j;
  }

  // The rest of the payload: the SENDPICP if no control carried it, then
  // continuation words.
  auto advance = [&](std::uint32_t k) -> bool {
    // Compares before adding, so that a message running past the 32-bit cycle range is refused
    // instead of wrapping.
    if (cycle > std::numeric_limits<std::uint32_t>::max() - k) return false;
    cycle += k;
    send.sent += k;
    send.remaining -= k;
    return true;
  };
  // Reached only when no event fell inside the message, since `emit_sender_words` puts out the
  // head before the first control.
  if (!send.head_emitted) {
    if (auto r = record_send_address(row, send, 0); !r) return r;
    if (send.remaining == 0) return fail("initial send size");
    const std::uint32_t k = std::min(send.remaining, kMaxSendpicpItems);
    row.push(head_with_count(send.head, k));
    send.head_emitted = true;
    if (!advance(k)) return fail("sender payload horizon");
  }
  while (send.remaining > 0) {
    const std::uint32_t k = std::min(send.remaining, kMaxContinuationItems);
    row.push(continuation_word(k, send.control));
    if (!advance(k)) return fail("sender payload horizon");
  }
  // As each item takes one cycle, this holds only if `end` equals `start` plus the payload count.
  // A message whose record disagrees with its words is refused here.
  if (cycle != message.end) return fail("sender payload horizon");
  return {};
}

namespace {

// Where encoding resumes from a base: the number of the base's checkpoints
// kept (0 for none) and the state after the last of them.
struct ResumePoint {
  std::size_t kept = 0;
  Checkpoint at{};
};

// Walks back from the last checkpoint before the changes until one fits the current schedule. A
// checkpoint ahead of the changes may still fail, because what follows it has moved. If none fits,
// the default result makes the encoding start from the beginning.
ResumePoint resume_point(const Chunked<ScheduledSenderRow>& senders, const Chunked<ReceiveEvent>& events,
                         std::uint32_t horizon, const EncodedSchedule& base, std::size_t changed_sender,
                         std::size_t changed_event) {
  // Checkpoints ascend in sender and event: those past the changes form a suffix.
  std::size_t k = base.checkpoints.partition_point_near_end(
      [&](const Checkpoint& c) { return c.sender <= changed_sender && c.event <= changed_event; });
  for (; k > 0; --k) {
    const Checkpoint& c = base.checkpoints[k - 1];
    // The lists may have become shorter since the base was encoded.
    if (c.sender > senders.size() || c.event > events.size()) continue;
    const std::uint32_t next_start = c.sender < senders.size() ? senders[c.sender].start : horizon;
    // The words kept would run past the start of the next send, or past the horizon.
    if (c.cycle > next_start) continue;
    // The next event needs at least one cycle for its control word.
    if (c.event < events.size() && c.cycle >= events[c.event].cycle) continue;
    // An event later than the next start belongs inside that message, not in the run before it.
    // Only a last event strictly before the start is accepted.
    if (c.event > 0 && events[c.event - 1].cycle >= next_start) continue;
    // A pair was sized against what followed it, so its words are still right only if that bound
    // is unchanged.
    if (c.after_pair && c.window_end != pair_window_now(events, c.event, next_start)) continue;
    break;
  }
  return k > 0 ? ResumePoint{k, base.checkpoints[k - 1]} : ResumePoint{};
}

// The groups from the first change on must be issuable at all; earlier ones
// were checked by the encoding resumed from.
std::expected<void, ExchangeError> check_changed_groups(const Chunked<ReceiveEvent>& events, bool resumes,
                                                        std::size_t changed_event) {
  std::size_t first_checked = 0;
  if (resumes) {
    first_checked = std::min(events.size(), changed_event);
    // A changed event may share its cycle with an unchanged one before it, so the check goes back
    // to the start of the group. For events at 10, 20 and 20 with the change at index 2, it begins
    // at index 1.
    while (first_checked > 0 && first_checked < events.size() &&
           events[first_checked - 1].cycle == events[first_checked].cycle) {
      --first_checked;
    }
  }
  return check_simultaneous(events, first_checked);
}

// Encodes from `point` (the state `out` was cut back to) to the end.
std::expected<void, ExchangeError> encode_from(EncodedSchedule& out, const Chunked<ScheduledSenderRow>& senders,
                                               const Chunked<ReceiveEvent>& events, std::uint32_t horizon,
                                               const ResumePoint& point) {
  // `s` and `e` are the next sender and the next event to encode, and `cycle` is where the kept
  // words end.
  std::uint32_t cycle = point.kept > 0 ? point.at.cycle : 0;
  std::size_t s = point.kept > 0 ? point.at.sender : 0;
  std::size_t e = point.kept > 0 ? point.at.event : 0;
  for (;; ++s) {
    // One extra pass after the last sender encodes the remaining run up to the horizon and closes
    // the row.
    const bool last = s == senders.size();
    const std::uint32_t bound = last ? horizon : senders[s].start;
    // An event due exactly at the start of the send still belongs to the run, because its control
    // word ends on that cycle.
    std::size_t run_end = e;
    while (run_end < events.size() && events[run_end].cycle <= bound) ++run_end;
    CheckpointContext context{out.checkpoints, s};
    if (auto r = append_receive_events_record(out.row, cycle, events, e, run_end, bound, context); !r) return r;
    e = run_end;
    if (last) {
      out.row.push(kReturnWord);
      return {};
    }
    const ScheduledSenderRow& message = senders[s];
    // An event due exactly at `message.end` belongs to the message: its control word starts one
    // cycle earlier and carries the last item.
    std::size_t send_end = e;
    while (send_end < events.size() && events[send_end].cycle <= message.end) ++send_end;
    if (auto r = append_sender_message(out.row, cycle, message, events, e, send_end); !r) return r;
    e = send_end;
    // No window is needed here. A pair inside the message was sized against the message's own
    // events or its end, and these all lie before this checkpoint.
    auto checkpoint = Checkpoint::at(false, 0, s + 1, e, out.row.size(), cycle);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    out.checkpoints.push(*checkpoint);
  }
}

// Cuts an encoding back to a resume point.
void cut_back(EncodedSchedule& encoding, const ResumePoint& point) {
  // With no checkpoint kept, the row is emptied, in line with `encode_from` starting at cycle 0.
  encoding.row.truncate(point.kept > 0 ? point.at.words : 0);
  encoding.checkpoints.truncate(point.kept);
}

}  // namespace

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(const Chunked<ScheduledSenderRow>& senders,
                                                                      const Chunked<ReceiveEvent>& events,
                                                                      std::uint32_t horizon,
                                                                      const ResumeFrom* resume) {
  // A missing `resume` or a missing base both mean encoding from the beginning, with every group
  // checked.
  const bool resumes = resume != nullptr && resume->base != nullptr;
  if (auto r = check_changed_groups(events, resumes, resumes ? resume->first_changed_event : 0); !r) {
    return std::unexpected(r.error());
  }
  EncodedSchedule out;
  ResumePoint point;
  if (resumes) {
    const auto& base = *resume->base;
    point = resume_point(senders, events, horizon, base, resume->first_changed_sender, resume->first_changed_event);
    if (point.kept > 0) {
      // Works on a copy that is then cut back, so the caller's base is not altered whether the
      // encoding succeeds or fails.
      out.row = base.row;
      out.checkpoints = base.checkpoints;
      cut_back(out, point);
    }
  }
  if (auto r = encode_from(out, senders, events, horizon, point); !r) return std::unexpected(r.error());
  return out;
}

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program_over(const Chunked<ScheduledSenderRow>& senders,
                                                                           const Chunked<ReceiveEvent>& events,
                                                                           std::uint32_t horizon, EncodedSchedule& base,
                                                                           std::size_t first_changed_sender,
                                                                           std::size_t first_changed_event) {
  // Checked before the base is touched, so a refusal at this step leaves it complete.
  if (auto r = check_changed_groups(events, true, first_changed_event); !r) return std::unexpected(r.error());
  // Has to come before the move, since it reads the checkpoints of the base.
  const ResumePoint point = resume_point(senders, events, horizon, base, first_changed_sender, first_changed_event);
  EncodedSchedule out = std::move(base);
  cut_back(out, point);
  if (auto r = encode_from(out, senders, events, horizon, point); !r) {
    // What lay before the resume point still describes the schedule.
    cut_back(out, point);
    base = std::move(out);
    return std::unexpected(r.error());
  }
  // After a move the old object is only in some valid state, so it is reset to a definite empty
  // encoding.
  base = EncodedSchedule{};
  return out;
}

}  // namespace ipu_exchange
