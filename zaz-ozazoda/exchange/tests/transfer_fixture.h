#pragma once
// A transfer of `words` words from `source` at `addresses` to `destinations`,
// with its source memory elements filled in, as the scheduler tests build them.
#include <cstdint>
#include <utility>
#include <vector>

#include "zaz-ozazoda/exchange/transfer.h"

namespace zaz_ozazoda::exchange::fixture {

inline PendingTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> addresses,
                                std::vector<TransferDestination> destinations, std::uint32_t words = 8) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(addresses);
  t.destinations = std::move(destinations);
  t.words = words;
  t.refresh_source_elements();
  return t;
}

// Tiles that send from fixed and from varying addresses make an unvalidated
// run switch their outgoing base; such a switch encodes the tile's row on
// the way. Placed without regard to the word offsets of control pairs, the
// run left a pair at an odd offset there (on 8 of 16 tiles), and only the
// run with incremental validation encoded this phase.
inline std::vector<PendingTransfer> base_switches_beside_control_pairs() {
  return {
      transfer(7, {0x60C00}, {{6, 0x70800}, {4, 0x70000}}, 3),
      transfer(6, {0x60000}, {{0, 0x70C00}}, 5),
      transfer(1, {0x61000, 0x63000}, {{2, 0x71800}}, 5),
      transfer(7, {0x61C00, 0x63C00}, {{3, 0x71000}}, 4),
      transfer(5, {0x60000, 0x62000}, {{7, 0x71C00}, {0, 0x70C00}}, 1),
      transfer(0, {0x60C00, 0x62C00}, {{7, 0x70400}, {6, 0x70000}}, 6),
      transfer(5, {0x61C00, 0x63C00}, {{6, 0x70C00}}, 1),
  };
}

}  // namespace zaz_ozazoda::exchange::fixture
