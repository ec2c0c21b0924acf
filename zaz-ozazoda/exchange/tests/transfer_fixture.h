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

}  // namespace zaz_ozazoda::exchange::fixture
