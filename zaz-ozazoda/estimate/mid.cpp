#include "zaz-ozazoda/estimate/mid.h"

namespace zaz_ozazoda::estimate::mid {

using ::zaz_ozazoda::mid::MidProgram;

std::optional<MidAnalysis> analyze(const MidProgram&, const CopyCounts&) {
  // PLACEHOLDER: storage groups and memory peaks are not modelled yet.
  return std::nullopt;
}

}  // namespace zaz_ozazoda::estimate::mid
