#include "zaz-ozazoda/estimate/memory.h"

#include "support/debug.h"

namespace zaz_ozazoda::estimate::memory {

void debug_write(std::string& out, const MemoryUsage& usage) {
  support::DebugStruct(out, "MemoryUsage")
      .field("standard", usage.standard)
      .field("interleaved", usage.interleaved)
      .finish();
}

void debug_write(std::string& out, const MemoryPeaks& peaks) {
  support::DebugStruct(out, "MemoryPeaks")
      .field("standard", peaks.standard)
      .field("interleaved", peaks.interleaved)
      .field("total", peaks.total)
      .field("exchange_rows", peaks.exchange_rows)
      .field("maximum_standard_allocation", peaks.maximum_standard_allocation)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::memory
