/*
 * Works out when the instructions of a nine-word sender or receiver row take effect, by walking
 * the words from a start cycle and adding up their durations. For receivers, receive_row_timing
 * turns the control words into events and checks that they form a complete ordinary or paired
 * receive. scheduled_receive_window then places that timing at an offset for a given word count,
 * leaving out controls the previous stream makes needless. Failures, cycle overflow among them,
 * come back as schedule errors with a fixed reason. No state is kept between calls.
 */
#include "ipu-exchange/timing.h"

#include <algorithm>
#include <cstddef>

#include "ipu-exchange/words.h"
#include "support/arith.h"
#include "support/debug.h"

namespace ipu_exchange {

namespace {

// Position 0 of a row must hold this word. It is checked but takes no cycles, so timing starts at
// position 1.
constexpr std::uint32_t kEntryWord = 0x41800003;

using Kind = ReceiveEventKind;

std::unexpected<ExchangeError> fail(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// The top six bits tell the two control streams apart. The bits below hold the wait and the value,
// and their split differs: PIC has an 18-bit value with the format flag above it, XPIC a 14-bit
// value.
bool is_pic_control(std::uint32_t w) { return (w & 0xFC000000u) == 0x60000000u; }
bool is_xpic_control(std::uint32_t w) { return (w & 0xFC000000u) == 0x64000000u; }
bool is_offset_send(std::uint32_t w) { return (w & 0xF8100000u) == 0x70000000u; }
// The top four bits are all set. Bit 27 stays free and carries the format flag of the pair's PIC
// half.
bool is_pic_pair(std::uint32_t w) { return w >= 0xF0000000u; }

// Cycles from one instruction of a short row to the next. Words that the
// supervisor passes through without waiting (sync, set immediate, unknown)
// take none here.
std::uint32_t duration(std::uint32_t w) {
  // The duration fields hold one less than the cycles taken, so a field of 9 means 10 cycles and a
  // zero field still takes one.
  if ((w & 0xFFF80000u) == 0x40A00000u) return (w & 0x7FFFFu) + 1;
  if ((w & 0xFF0FFFFFu) == 0x430080A4u || (w & 0xFF0FFFFFu) == 0x430080A7u) return 13;
  if (is_pic_control(w)) return ((w >> 19) & 0x7Fu) + 1;
  if (is_xpic_control(w)) return ((w >> 14) & 0xFFFu) + 1;
  // The count is split in two: bits 14..19 give its upper six bits and bits 21..26 its lower six.
  // An upper part of 1 with a lower part of 0 gives 64 + 0 + 1 = 65 cycles.
  if (is_offset_send(w)) return ((w >> 8) & 0xFC0u) + ((w >> 21) & 0x3Fu) + 1;
  if ((w & 0xF8100000u) == 0x70100000u) return ((w >> 21) & 0x3Fu) + 1;
  if (is_explicit_send_word(w)) return ((w >> 21) & 0x3Fu) + 1;
  if (is_pic_pair(w)) return ((w >> 21) & 0x3Fu) + 1;
  return 0;
}

// The position of the end word among positions 1..8, after checking the entry word.
std::expected<std::size_t, ExchangeError> row_return(const std::array<std::uint32_t, 9>& row, std::string_view entry_reason,
                                                     std::string_view return_reason) {
  if (row[0] != kEntryWord) return fail(entry_reason);
  // The first end word wins and words after it are ignored. The result is at most 8, which
  // receive_row_timing relies on when it reads one word ahead.
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == kReturnWord) return i;
  }
  return fail(return_reason);
}

// XPIC kinds: 2 x paired bit (13) + 1 for a teardown (low 13 bits 0x640).
Kind xpic_kind(std::uint32_t value) {
  const std::uint32_t paired = (value >> 13) & 1u;
  const std::uint32_t teardown = (value & 0x1FFFu) == 0x640u ? 1u : 0u;
  // The cast ties this to the numbering of ReceiveEventKind: 0x0640 gives 1 and 0x2640 gives 3.
  // Reordering the enumerators would change the kinds without an error here.
  return static_cast<Kind>(2 * paired + teardown);
}

// Bit 18 decides: 0x60040001 is a format with value 1, 0x60013000 a pointer.
Kind pic_kind(std::uint32_t word) { return (word & (1u << 18)) != 0 ? Kind::Format : Kind::Pointer; }

std::uint32_t format_value(std::uint32_t word) { return word & 0x3FFFFu; }

bool is_teardown(Kind k) { return k == Kind::Teardown || k == Kind::PairedTeardown; }
bool is_source(Kind k) { return k == Kind::Source || k == Kind::PairedSource; }

std::expected<std::uint32_t, ExchangeError> shifted(std::uint32_t cycle, std::uint32_t offset) {
  auto r = support::checked_add(cycle, offset);
  if (!r) return fail("receive offset overflow");
  return *r;
}

std::expected<std::optional<std::uint32_t>, ExchangeError> shifted(std::optional<std::uint32_t> cycle,
                                                                   std::uint32_t offset) {
  // An absent cycle stays absent and is not an error; only an overflow is.
  if (!cycle) return std::optional<std::uint32_t>{};
  auto r = shifted(*cycle, offset);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::uint32_t>{*r};
}

}  // namespace

// Works in three passes: decode the words into events, file each event under its role while
// refusing duplicates, then decide whether the row is paired. The cycles in the result already
// include `start`.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ReceiverRow& row,
                                                                  std::uint32_t start) {
  const auto ret = row_return(row, "receive row entry", "receive row return");
  if (!ret) return std::unexpected(ret.error());

  ReceiveRowTiming timing;
  std::uint32_t m = start;
  for (std::size_t i = 1; i < *ret; ++i) {
    const std::uint32_t w = row[i];
    const auto after = support::checked_add(m, duration(w));
    if (!after) return fail("receive event horizon overflow");
    // A control word on its own acts when its wait is over, so its event gets the end cycle of the
    // word rather than the start.
    if (is_xpic_control(w)) {
      timing.events.push_back(ReceiveEvent::control(*after, w, xpic_kind(w & 0x3FFFu)));
    } else if (is_pic_control(w)) {
      timing.events.push_back(ReceiveEvent::control(*after, w, pic_kind(w)));
    } else if (is_pic_pair(w)) {
      // The pair's second word rides along; both controls act one cycle in.
      const std::uint32_t s = row[i + 1];
      // Rebuilds the two controls as single words with a zero wait field. With bit 27 set in `w`
      // and s = 0x048C0001, this gives 0x64000123 and 0x60040001.
      const std::uint32_t xpic = 0x64000000u | (s >> 18);
      const std::uint32_t pic = 0x60000000u | (s & 0x3FFFFu) | (((w >> 27) & 1u) << 18);
      const std::uint32_t at = m + 1;  // duration is at least 1, so no overflow past `after`
      timing.events.push_back(ReceiveEvent::control(at, xpic, xpic_kind(s >> 18)));
      timing.events.push_back(ReceiveEvent::control(at, pic, pic_kind(pic)));
      // Skips the second word, which is data; its bits must not be decoded as an instruction.
      ++i;
    }
    m = *after;
  }
  timing.end = m;

  for (const auto& e : timing.events) {
    if (is_source(e.kind)) {
      if (timing.source) return fail("multiple receive sources");
      timing.source = e.cycle;
    } else if (is_teardown(e.kind)) {
      if (timing.teardown) return fail("multiple receive teardowns");
      timing.teardown = e.cycle;
    } else if (e.kind == Kind::Pointer) {
      if (timing.pointer) return fail("multiple receive pointers");
      timing.pointer = e.cycle;
      // The word holds the address divided by 4 in its low 18 bits, so 0x13000 becomes 0x4C000.
      timing.pointer_address = (e.word & 0x3FFFFu) * 4;
    } else if (e.kind == Kind::Format) {
      const std::uint32_t value = format_value(e.word);
      // Values 1 and 2 open a paired format and 0 closes it. Other values are refused, so later
      // code need only tell these three apart.
      if (value == 1 || value == 2) {
        if (timing.format_start) return fail("multiple paired format starts");
        timing.format_start = e.cycle;
      } else if (value == 0) {
        if (timing.format_end) return fail("multiple paired format ends");
        timing.format_end = e.cycle;
      } else {
        return fail("paired receive format value");
      }
    }
  }

  if (timing.format_start) {
    if (!timing.format_end) return fail("incomplete paired receive format");
    // Pointers are relabelled only now because the format start may come after the pointer in the
    // row. The relabelling matters later: the window code drops, or lets share a cycle, only an
    // ordinary Pointer.
    for (auto& e : timing.events) {
      if (e.kind == Kind::Pointer) e.kind = Kind::PairedPointer;
    }
    timing.paired = true;
  } else {
    // Without a format start the row counts as ordinary, so paired XPIC kinds do not belong in it,
    // and both source and teardown are required.
    for (const auto& e : timing.events) {
      if (e.kind == Kind::PairedSource || e.kind == Kind::PairedTeardown) {
        return fail("incomplete paired receive format");
      }
    }
    if (!timing.source || !timing.teardown) return fail("incomplete ordinary receive mux");
  }
  return timing;
}

// The payload runs from the start of the first send to the end of the last, with waits between
// them included. From start 100, a 10-cycle delay, a 4-cycle send and a 5-cycle control give
// payload 110..114 and horizon 119.
std::expected<ScheduledPayloadTiming, ExchangeError> scheduled_sender_timing(const SenderRow& row,
                                                                             std::uint32_t start) {
  const auto ret = row_return(row, "sender row entry", "sender row return");
  if (!ret) return std::unexpected(ret.error());

  std::optional<std::uint32_t> first;
  std::uint32_t last_end = 0;
  std::uint32_t m = start;
  // A control pair's second word is read as an instruction of its own here:
  // it never looks like a send.
  for (std::size_t i = 1; i < *ret; ++i) {
    const std::uint32_t w = row[i];
    const auto after = support::checked_add(m, duration(w));
    if (!after) return fail("sender event horizon overflow");
    if (is_explicit_send_word(w) || is_offset_send(w)) {
      if (!first) first = m;
      // Overwritten by each further send, so the last one sets the end.
      last_end = *after;
    }
    m = *after;
  }
  if (!first) return fail("sender payload");
  return ScheduledPayloadTiming{*first, last_end, m};
}

std::optional<std::uint32_t> format_start_value(const ReceiveRowTiming& timing) {
  if (!timing.format_start) return std::nullopt;
  for (const auto& e : timing.events) {
    if (e.kind != Kind::Format || e.cycle != *timing.format_start) continue;
    const std::uint32_t value = format_value(e.word);
    // The cycle alone is not enough to pick the event: a format end, value 0, may fall in the same
    // cycle.
    if (value == 1 || value == 2) return value;
  }
  return std::nullopt;
}

std::expected<ReceiveWindow, ExchangeError> scheduled_receive_window(const ReceiveRowTiming& timing,
                                                                     std::uint32_t offset, std::uint32_t count,
                                                                     const std::optional<ReceiveStream>& stream) {
  ReceiveWindow window;
  // Passes a fresh window to the overload below. Callers that place many rows can use that one
  // directly and keep the event buffer.
  if (auto placed = scheduled_receive_window(window, timing, offset, count, stream); !placed)
    return std::unexpected(std::move(placed.error()));
  return window;
}

// Fills the caller's window in place. On failure the window may hold a mix of old and new fields,
// so it must not be read.
std::expected<void, ExchangeError> scheduled_receive_window(ReceiveWindow& window, const ReceiveRowTiming& timing,
                                                            std::uint32_t offset, std::uint32_t count,
                                                            const std::optional<ReceiveStream>& stream) {
  // 1. Everything moves by the offset. The events are only checked here and
  // moved as they are copied into the window: a schedule search places a
  // row at one offset after another, and a copy of them each time cost it
  // an allocation.
  for (const ReceiveEvent& e : timing.events) {
    if (auto c = shifted(e.cycle, offset); !c) return std::unexpected(c.error());
  }
  auto source = shifted(timing.source, offset);
  if (!source) return std::unexpected(source.error());
  auto format_start = shifted(timing.format_start, offset);
  if (!format_start) return std::unexpected(format_start.error());
  auto pointer = shifted(timing.pointer, offset);
  if (!pointer) return std::unexpected(pointer.error());
  // The teardown and format end only need to fit; the window does not keep them.
  if (auto t = shifted(timing.teardown, offset); !t) return std::unexpected(t.error());
  if (auto f = shifted(timing.format_end, offset); !f) return std::unexpected(f.error());
  auto end = shifted(timing.end, offset);
  if (!end) return std::unexpected(end.error());

  // 2. The source span.
  window.pointer_address = timing.pointer_address;
  // A paired row may lack a source event; its format start then opens the span. A source at 20
  // with offset 5 and count 8 gives 25..33.
  if (*source) {
    window.source_start = **source;
  } else if (*format_start) {
    window.source_start = **format_start;
  } else {
    return fail("receive source timing");
  }
  const auto source_end = support::checked_add(window.source_start, count);
  if (!source_end) return fail("receive source timing overflow");
  window.source_end = *source_end;

  // 3. A paired format continues when the previous stream ended its format
  // of the same value exactly where this one starts.
  const auto value = format_start_value(timing);
  // If the previous stream closed format 1 at cycle 50 and this one opens format 1 at 50, the
  // start is redundant and step 6 drops it. A different value or a gap of one cycle keeps it.
  window.format_continues = *format_start && stream && stream->format && value &&
                            *stream->format == *value && stream->format_end &&
                            *stream->format_end == **format_start;

  // 4. An ordinary stream continues at the address the previous one reached.
  bool pointer_continues = false;
  // Only two ordinary streams can join this way; a paired one on either side always keeps its
  // pointer event.
  if (stream && !timing.paired && !stream->paired) {
    pointer_continues = timing.pointer_address ? stream->address_end == timing.pointer_address
                                               : !stream->address_end.has_value();
  }

  // 5. The payload.
  if (!*pointer) return fail("receive pointer event");
  const std::uint32_t p = **pointer;
  const auto payload_end = support::checked_add(p, count);
  if (!payload_end) return fail("receive payload timing overflow");
  // The last value is the latest cycle the placement reaches. With a pointer at 30, count 8,
  // source end 33 and row end 35, the payload is 30..38 and the last value 38.
  window.payload = {p, *payload_end, std::max({window.source_end, *payload_end, *end})};

  // 6. The events the placement adds.
  window.events.clear();
  window.events.reserve(timing.events.size());
  // Copies each event, so the timing stays unshifted and can be placed again at another offset.
  for (ReceiveEvent e : timing.events) {
    e.cycle += offset;  // checked in 1
    // The row's own teardown cycle gives way to the source end, so an ordinary source stays open
    // for exactly `count` cycles. Paired teardowns keep their shifted cycle.
    if (e.kind == Kind::Teardown) {
      e.cycle = window.source_end;
    } else if (e.kind == Kind::Pointer && pointer_continues) {
      continue;
    } else if (e.kind == Kind::Format && window.format_continues && e.cycle == **format_start &&
               (format_value(e.word) == 1 || format_value(e.word) == 2)) {
      continue;
    }
    window.events.push_back(e);
  }

  // 7. Ascending by cycle, events of one cycle in row order; only a pointer
  // may share its cycle, and only with a source or teardown. A row has a
  // handful of events, so they are sorted in place by insertion, which
  // keeps equal cycles in order without the buffer a stable sort takes.
  std::vector<ReceiveEvent>& sorted = window.events;
  // Sorting is needed because the moved teardown can land before or after its neighbours in the
  // row.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const ReceiveEvent e = sorted[i];
    std::size_t j = i;
    // The comparison is strict, so an event never passes another of the same cycle.
    for (; j > 0 && e.cycle < sorted[j - 1].cycle; --j) sorted[j] = sorted[j - 1];
    sorted[j] = e;
  }
  for (std::size_t i = 0; i < window.events.size();) {
    // [i, j) is one run of events with equal cycles; the next run starts at `j`.
    std::size_t j = i + 1;
    while (j < window.events.size() && window.events[j].cycle == window.events[i].cycle) ++j;
    if (j - i > 2) return fail("incompatible simultaneous receive controls");
    if (j - i == 2) {
      const Kind a = window.events[i].kind, b = window.events[i + 1].kind;
      const auto fits = [](Kind p, Kind q) {
        // PairedPointer is not accepted, nor is a format next to a source. A pair that carries
        // both therefore passes only if step 6 dropped its format start.
        return p == Kind::Pointer && (q == Kind::Source || q == Kind::Teardown);
      };
      if (!fits(a, b) && !fits(b, a)) return fail("incompatible simultaneous receive controls");
    }
    i = j;
  }
  return {};
}

std::expected<ScheduledReceiverTiming, ExchangeError> scheduled_receiver_timing(const ReceiverRow& row,
                                                                                std::uint32_t start) {
  auto timing = receive_row_timing(row, start);
  if (!timing) return std::unexpected(timing.error());
  // For a paired row without its own source or teardown, the format start and end stand in for
  // them.
  const auto source = timing->source ? timing->source : timing->format_start;
  if (!source) return fail("receive source timing");
  const auto teardown = timing->teardown ? timing->teardown : timing->format_end;
  if (!teardown) return fail("receive teardown timing");
  return ScheduledReceiverTiming{timing->pointer, *source, *teardown, timing->end};
}

// The fields are listed by hand here and in the two functions below, so a new struct member shows
// up in the output only once it is added.
void debug_write(std::string& out, const ReceiveRowTiming& t) {
  support::DebugStruct(out, "ReceiveRowTiming")
      .field("events", t.events)
      .field("teardown", t.teardown)
      .field("source", t.source)
      .field("format_start", t.format_start)
      .field("format_end", t.format_end)
      .field("pointer", t.pointer)
      .field("pointer_address", t.pointer_address)
      .field("end", t.end)
      .field("paired", t.paired)
      .finish();
}

// `end` is where the last send stops and `horizon` where the whole row does; they differ when
// timed words follow the last send.
void debug_write(std::string& out, const ScheduledPayloadTiming& t) {
  support::DebugStruct(out, "ScheduledPayloadTiming")
      .field("start", t.start)
      .field("end", t.end)
      .field("horizon", t.horizon)
      .finish();
}

void debug_write(std::string& out, const ReceiveWindow& w) {
  support::DebugStruct(out, "ReceiveWindow")
      .field("events", w.events)
      .field("pointer_address", w.pointer_address)
      .field("source_start", w.source_start)
      .field("source_end", w.source_end)
      .field("payload", w.payload)
      .field("format_continues", w.format_continues)
      .finish();
}

}  // namespace ipu_exchange
