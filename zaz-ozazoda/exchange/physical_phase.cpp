#include "zaz-ozazoda/exchange/physical_phase.h"

#include "support/debug.h"

namespace zaz_ozazoda::exchange {

void debug_write(std::string& out, const PhysicalExchangePhase& phase) {
  support::DebugStruct(out, "PhysicalExchangePhase").field("id", phase.id).field("horizon", phase.horizon).finish();
}

}  // namespace zaz_ozazoda::exchange
