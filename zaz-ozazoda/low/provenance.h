#pragma once
// Why a piece of low-level work exists: the graph operation and mid-level
// value it serves and the reason it was created.
#include <cstdint>
#include <optional>
#include <string>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/value.h"

namespace zaz_ozazoda::low {

enum class WorkReason : std::uint8_t { OperatorKernel, OperatorInputs, PrecisionCast, LayoutRearrangement, Repeat };

void debug_write(std::string& out, WorkReason reason);

struct WorkProvenance {
  std::optional<graph::OperationId> operation;
  std::optional<mid::MidValueId> value;
  WorkReason reason = WorkReason::OperatorKernel;

  bool operator==(const WorkProvenance&) const = default;
};

void debug_write(std::string& out, const WorkProvenance& provenance);

}  // namespace zaz_ozazoda::low
