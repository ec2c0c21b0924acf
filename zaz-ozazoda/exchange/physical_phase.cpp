/*
 * Appends debug text for the phase types to a string the caller owns. The struct writers share one
 * builder and label each value with its member name, so a renamed member needs its label changed
 * by hand.
 */
#include "zaz-ozazoda/exchange/physical_phase.h"

#include "support/debug.h"

namespace zaz_ozazoda::exchange {

// A value outside the three enumerators appends nothing.
void debug_write(std::string& out, ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send: out += "Send"; return;
    case ExchangeActivityKind::Receive: out += "Receive"; return;
    case ExchangeActivityKind::PartnerBusy: out += "PartnerBusy"; return;
  }
}

void debug_write(std::string& out, const ExchangeActivity& activity) {
  support::DebugStruct(out, "ExchangeActivity")
      .field("transfer", activity.transfer)
      .field("start", activity.start)
      .field("payload_end", activity.payload_end)
      .field("end", activity.end)
      .field("address", activity.address)
      .field("words", activity.words)
      .field("fanout", activity.fanout)
      .field("kind", activity.kind)
      .field("width", activity.width)
      .finish();
}

void debug_write(std::string& out, const ExchangeRowPatch& patch) {
  support::DebugStruct(out, "ExchangeRowPatch")
      .field("iteration_words", patch.iteration_words)
      .field("word_index", patch.word_index)
      .finish();
}

// Only the id and horizon are written, so phases that differ just in their per-tile rows or
// activities print alike.
void debug_write(std::string& out, const PhysicalExchangePhase& phase) {
  support::DebugStruct(out, "PhysicalExchangePhase").field("id", phase.id).field("horizon", phase.horizon).finish();
}

}  // namespace zaz_ozazoda::exchange
