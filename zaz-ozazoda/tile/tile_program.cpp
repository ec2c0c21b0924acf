/*
 * Writes a tile program as text for debugging, appending to the caller's string. A program prints
 * its tile and its steps, and each step is printed according to the alternative its kind holds. A
 * repeat prints its body as a field, so the steps inside it appear nested within the text of the
 * repeat.
 */
#include "zaz-ozazoda/tile/tile_program.h"

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::tile {

void debug_write(std::string& out, const TileStep& step) {
  // There is no catch-all handler, so a new kind of step needs its own lambda here before the
  // visit compiles.
  std::visit(support::Overloaded{
                 [&](const TileStep::Exchange& e) {
                   // The words field shows how many words the row has, not their contents, which
                   // keeps long rows readable.
                   support::DebugStruct(out, "Exchange")
                       .field("address", e.address)
                       .field("words", e.words.size())
                       .field("active", e.active)
                       .field("receive_address", e.receive_address)
                       .field("patches", e.patches)
                       .field("setup", e.setup)
                       .field("outgoing_base", e.outgoing_base)
                       .finish();
                 },
                 [&](const TileStep::Compute& c) {
                   support::DebugStruct(out, "Compute")
                       .field("symbol", c.symbol)
                       .field("inputs", c.inputs)
                       .field("immediates", c.immediates)
                       .field("output", c.output)
                       .finish();
                 },
                 [&](const TileStep::Repeat& r) {
                   // The body is itself a list of steps, printed before the count.
                   support::DebugStruct(out, "Repeat")
                       .field("pointers", r.pointers)
                       .field("body", r.body)
                       .field("count", r.count)
                       .finish();
                 },
                 [&](const TileStep::Checkpoint& c) {
                   support::DebugStruct(out, "Checkpoint")
                       .field("operation", c.operation)
                       .field("breakpoint", c.breakpoint)
                       .finish();
                 },
             },
             step.kind);
}

void debug_write(std::string& out, const TileProgram& program) {
  support::DebugStruct(out, "TileProgram").field("tile", program.tile).field("steps", program.steps).finish();
}

}  // namespace zaz_ozazoda::tile
