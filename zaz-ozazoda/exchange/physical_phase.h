#pragma once
// One exchange phase after scheduling and encoding, as the cycle estimates
// read it.
#include <cstdint>
#include <string>

#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::exchange {

struct PhysicalExchangePhase {
  low::ExchangePhaseId id;    // the tile graph's phase it encodes
  std::uint32_t horizon = 0;  // phase length in cycles

  bool operator==(const PhysicalExchangePhase&) const = default;
};

void debug_write(std::string& out, const PhysicalExchangePhase& phase);

}  // namespace zaz_ozazoda::exchange
