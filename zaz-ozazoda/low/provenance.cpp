/*
 * Turns a work reason and a whole provenance record into debug text appended to the caller's
 * string, the record's reason field being an enum with its own writer here.
 */
#include "zaz-ozazoda/low/provenance.h"

#include "support/debug.h"

namespace zaz_ozazoda::low {

void debug_write(std::string& out, WorkReason reason) {
  switch (reason) {
    case WorkReason::OperatorKernel: out += "OperatorKernel"; return;
    case WorkReason::OperatorInputs: out += "OperatorInputs"; return;
    case WorkReason::PrecisionCast: out += "PrecisionCast"; return;
    case WorkReason::LayoutRearrangement: out += "LayoutRearrangement"; return;
    case WorkReason::Repeat: out += "Repeat"; return;
  }
  // Reached only when the stored value matches no enumerator, so even then some text is appended.
  out += "WorkReason";
}

void debug_write(std::string& out, const WorkProvenance& provenance) {
  support::DebugStruct(out, "WorkProvenance")
      .field("operation", provenance.operation)
      .field("value", provenance.value)
      .field("reason", provenance.reason)
      .finish();
}

}  // namespace zaz_ozazoda::low
