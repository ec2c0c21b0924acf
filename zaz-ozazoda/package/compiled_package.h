#pragma once
// What a compile returns: the package itself and what the host reference,
// the diagnostic runs and the schedule export need to read it.
#include <cstdint>
#include <map>
#include <vector>

#include "ipu-package/application.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/package/diagnostic.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::package {

struct CompiledPackage {
  ipu_package::Application application;
  std::vector<DiagnosticTensor> inputs;   // one per program input, named after it
  std::vector<DiagnosticTensor> outputs;  // "output.0", "output.1", ... in yield order
  std::vector<DiagnosticCheckpoint> checkpoints;  // only when checkpoints were asked for
  std::map<graph::ValueId, tensor::Precision> value_precisions;
  MultiplyPrecisions multiply_precisions;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
  exchange::ExchangeScheduleSnapshot exchange_schedule;
  std::uint32_t exchange_table_address = 0;
};

}  // namespace zaz_ozazoda::package
