#include "zaz-ozazoda/planner/candidates/search.h"

#include <algorithm>

#include "support/error.h"
#include "zaz-ozazoda/compile/config.h"

namespace zaz_ozazoda::planner::candidates::search {

namespace {

bool sensitive(const graph::Operation& op, std::span<const graph::Operation> later, bool result_is_output,
               const std::map<graph::ValueId, std::uint32_t>& use_counts,
               const compile::config::PipelineConfig& config) {
  if (op.results.empty()) return false;
  if (result_is_output) return true;
  const graph::ValueId result = op.results.front();
  const auto count = use_counts.find(result);
  if (count == use_counts.end() || count->second != 1) return false;
  const auto reader = std::find_if(later.begin(), later.end(), [&](const graph::Operation& o) {
    return std::find(o.inputs.begin(), o.inputs.end(), result) != o.inputs.end();
  });
  if (reader == later.end()) return false;
  return std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(), [&](const auto& c) {
    const auto* concrete = c.template get_if<catalogue::ConcreteOperatorCandidate>();
    return concrete && concrete->format_policy.template is<catalogue::policy::PreserveInputLayout>() &&
           demand::operator_matches(reader->kind, concrete->plan.family);
  });
}

}  // namespace

CandidateSearch CandidateSearch::make(const std::vector<graph::Operation>* region, std::size_t index,
                                      bool result_is_output,
                                      const std::map<graph::ValueId, std::uint32_t>* use_counts,
                                      const compile::config::PipelineConfig* config,
                                      const demand::OutputDemands* demands) {
  KORVEL_INVARIANT(region && index < region->size() && use_counts && config && demands,
                   "a candidate search needs its operation and the region's records");
  CandidateSearch search;
  search.region_ = region;
  search.index_ = index;
  search.use_counts_ = use_counts;
  search.config_ = config;
  search.demands_ = demands;
  search.layout_sensitive_result_ = sensitive((*region)[index], std::span(*region).subspan(index + 1),
                                              result_is_output, *use_counts, *config);
  return search;
}

}  // namespace zaz_ozazoda::planner::candidates::search
