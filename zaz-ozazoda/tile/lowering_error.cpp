/*
 * Turns a tile lowering error into one line of text. Errors from the kernel, address and exchange
 * layers are printed with their own messages and no prefix, while the cases that belong to this
 * stage get fixed or formatted text. The debug output is the same text as the message.
 */
#include "zaz-ozazoda/tile/lowering_error.h"

#include <fmt/format.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::tile {

// There is no catch-all arm, so a new case in the variant needs an arm of its own here.
std::string TileLoweringError::message() const {
  return visit(support::Overloaded{
      [](const Kernel& e) { return e.error.message(); },
      [](const Address& e) { return e.error.message(); },
      [](const ExchangeDiagnostic& e) { return e.error.message(); },
      [](const UnknownExchange&) { return std::string("tile schedule refers to an unknown exchange phase"); },
      [](const MissingExchangeRow& e) { return fmt::format("exchange phase has no row for tile {}", e.tile); },
      [](const NestedRepeat&) { return std::string("nested finalized repeats are not yet supported"); },
      [](const Overflow&) { return std::string("tile-program address arithmetic overflowed"); },
      [](const InvalidRepeat&) { return std::string("repeat iterated input has no placed first block"); },
      [](const MissingExecutionTiles& e) {
        return fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", e.execution, e.scheduled);
      },
      [](const ExchangeCodeMemory& e) {
        // Addresses are printed in hex: start 0x50000, end 0x50100 and limit 0x50080 read as
        // "0x50000..0x50100, beyond executable tile SRAM at 0x50080".
        return fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}", e.start,
                           e.end, e.limit);
      },
      [](const ExchangeRowDataConflict& e) {
        return fmt::format("tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data "
                           "at 0x{:x}",
                           e.tile, support::debug(e.phase), e.row_address, e.transfer, support::debug(e.kind),
                           e.data_address);
      },
  });
}

void debug_write(std::string& out, const TileLoweringError& error) { out += error.message(); }

}  // namespace zaz_ozazoda::tile
