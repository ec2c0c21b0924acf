/*
 * Appends readable text for the exchange records to a caller's string, keeping what it already
 * holds. Plain kinds go through one name table, while an event's kind takes a detour through a
 * small wrapper so that a base write also shows its register.
 */
#include "ipu-exchange/records.h"

#include <array>

#include "support/debug.h"

namespace ipu_exchange {

std::string_view kind_name(ReceiveEventKind kind) {
  // Indexed by the enumerator's numeric value, so value 2 gives "PairedSource"; reordering the
  // enum without this table mislabels kinds silently, and a value of 8 or more makes `at` throw.
  static constexpr std::array<std::string_view, 8> kNames = {
      "Source", "Teardown", "PairedSource", "PairedTeardown", "PairedPointer", "Pointer", "Format", "BaseWrite"};
  return kNames.at(static_cast<std::size_t>(kind));
}

void debug_write(std::string& out, ReceiveEventKind kind) { out += kind_name(kind); }

void debug_write(std::string& out, const ScheduledSenderRow& row) {
  support::DebugStruct(out, "ScheduledSenderRow")
      .field("source", row.source)
      .field("words", row.words)
      .field("start", row.start)
      .field("end", row.end)
      .finish();
}

namespace {
// The kind as its variant, with the register of a base write.
struct EventKindText {
  // Borrowed, so the wrapper must not outlive the event; `debug_write` below uses it only as a
  // temporary.
  const ReceiveEvent& event;
};
void debug_write(std::string& out, const EventKindText& k) {
  if (k.event.kind == ReceiveEventKind::BaseWrite) {
    support::DebugTuple(out, "BaseWrite").field(k.event.base_register).finish();
  } else {
    out += kind_name(k.event.kind);
  }
}
}  // namespace

void debug_write(std::string& out, const ReceiveEvent& event) {
  support::DebugStruct(out, "ReceiveEvent")
      .field("cycle", event.cycle)
      .field("word", event.word)
      .field("kind", EventKindText{event})
      .finish();
}

void debug_write(std::string& out, const ReceiveStream& stream) {
  support::DebugStruct(out, "ReceiveStream")
      .field("format", stream.format)
      .field("format_end", stream.format_end)
      .field("address_end", stream.address_end)
      .field("source_end", stream.source_end)
      .field("payload_end", stream.payload_end)
      .field("paired", stream.paired)
      .finish();
}

}  // namespace ipu_exchange
