/*
 * Turns one graph operation into the list of plans the region's planner may pick from. make stores
 * pointers to the region's records and settles once whether the result's layout matters to its
 * reader; generate_plans then works only from those pointers and its arguments. It collects the
 * column groupings wanted for the result, asks detail::plans for plans per grouping, drops those
 * with unreachable operand orders, screens GEMM plans and expands the survivors into
 * materialization variants. The order matters: aliasing is trimmed before duplicates are compared,
 * and screening runs before expansion, so variants do not use up the candidate limit.
 */
#include "zaz-ozazoda/planner/candidates/search.h"

#include <algorithm>
#include <optional>

#include "support/error.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/planner/candidates/plans.h"
#include "zaz-ozazoda/planner/candidates/screening.h"

namespace zaz_ozazoda::planner::candidates::search {

namespace {

// Decides whether the layout of the first result deserves attention when plans are made. A region
// output counts at once; otherwise the value needs a use count of exactly 1 and a reader in
// `later`, and that reader's kind decides.
bool sensitive(const graph::Operation& op, std::span<const graph::Operation> later, bool result_is_output,
               const std::map<graph::ValueId, std::uint32_t>& use_counts,
               const compile::config::PipelineConfig& config) {
  if (op.results.empty()) return false;
  if (result_is_output) return true;
  const graph::ValueId result = op.results.front();
  const auto count = use_counts.find(result);
  // With several readers no single one can take over the layout, and a value without a count has
  // no known reader, so both give false.
  if (count == use_counts.end() || count->second != 1) return false;
  const auto reader = std::find_if(later.begin(), later.end(), [&](const graph::Operation& o) {
    return std::find(o.inputs.begin(), o.inputs.end(), result) != o.inputs.end();
  });
  if (reader == later.end()) return false;
  // A view or an attention relays the result to tiles of its own: where the
  // result lies decides how many tiles send it on, so a result spread over
  // every part of the product is worth offering.
  if (std::holds_alternative<tensor::AxisFactorView>(reader->kind) ||
      std::holds_alternative<graph::AttentionOptions>(reader->kind)) {
    return true;
  }
  // For other readers the configured candidates decide: one concrete entry that preserves its
  // input's layout and matches the reader's kind is enough. Entries that are not concrete, such as
  // ParallelGemm, give a null pointer here and are passed over.
  return std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(), [&](const auto& c) {
    const auto* concrete = c.template get_if<catalogue::ConcreteOperatorCandidate>();
    return concrete && concrete->format_policy.template is<catalogue::policy::PreserveInputLayout>() &&
           demand::operator_matches(reader->kind, concrete->plan.family);
  });
}

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;

// 1 for block-major Matrix and Amp(TransposedLeft); 0 for block-major
// TransposedMatrix, Amp(Left) and Amp(TransposedRight); none otherwise.
std::optional<int> parity(const ElementOrder& order) {
  if (const auto b = order.block_major_order()) return b->kind == BlockMajorOrder::Kind::Matrix ? 1 : 0;
  const auto a = order.amp_order();
  if (a == AmpOrder::TransposedLeft) return 1;
  if (a == AmpOrder::Left || a == AmpOrder::TransposedRight) return 0;
  return std::nullopt;
}

// Names the two orders that generate_plans treats specially when an operand has to be converted
// into them: block-major TransposedMatrix and Amp(TransposedRight).
bool transposing(const ElementOrder& order) {
  const auto b = order.block_major_order();
  return (b && b->kind == BlockMajorOrder::Kind::TransposedMatrix) || order.amp_order() == AmpOrder::TransposedRight;
}

// Whether the operand can stream into a consumer that reads `required`.
bool streamable(const tensor::TensorType& operand, const tensor::TensorFormat& required) {
  const auto& present = operand.format.layout.order;
  // Equal precision is required but not sufficient: F32 to F32 is turned down as well.
  if (operand.format.precision != required.precision ||
      operand.format.precision.kind() == tensor::Precision::Kind::F32) {
    return false;
  }
  const auto amp = present.amp_order();
  if (!(present.block_major_order() || amp == AmpOrder::Left || amp == AmpOrder::TransposedLeft ||
        amp == AmpOrder::TransposedRight)) {
    return false;
  }
  const auto& order = required.layout.order;
  const auto required_amp = order.amp_order();
  // These targets accept each source order that passed the test above. Other targets need equal
  // parity: block-major Matrix (1) streams into Amp(TransposedLeft) (1) but not into Amp(Left)
  // (0).
  if (order.kind() == ElementOrder::Kind::RowMajor || required_amp == AmpOrder::Output ||
      required_amp == AmpOrder::TransposedOutput) {
    return true;
  }
  const auto a = parity(present);
  const auto b = parity(order);
  // Both parities must exist, so two orders without one do not count as a match.
  return a && b && *a == *b;
}

}  // namespace

std::expected<std::vector<plan::OperatorPlan>, error::LoweringError> CandidateSearch::generate_plans(
    std::span<const tensor::TensorType> operands, std::span<const bool> parameters, std::span<const bool> exempt,
    const tensor::TensorShape& result_shape, cache::FragmentCache& cache) const {
  const graph::Operation& op = operation();
  const auto& config = *config_;
  const bool gemm = std::holds_alternative<graph::GemmOptions>(op.kind);
  if (gemm && operands.size() >= 2) {
    const auto& right = operands[1].shape.dims;
    // Looks only at the dimensions before the last two: [1, 64, 128] passes, [4, 64, 128] is
    // refused. Writing i + 2 < size keeps the unsigned arithmetic from wrapping for ranks below 2.
    for (std::size_t i = 0; i + 2 < right.size(); ++i) {
      if (right[i] != 1) return std::unexpected(error::LoweringError(error::LoweringError::UnsupportedGemmBatching{op.id}));
    }
  }
  KORVEL_INVARIANT(!op.results.empty(), "a graph operation has a result");
  const graph::ValueId result = op.results.front();
  const auto found = demands_->find(result);
  const std::vector<demand::OutputDemand> demands(found.begin(), found.end());

  // Gathers the column groupings worth planning for. A demand with fewer than 2 groups asks for no
  // grouping and adds nothing.
  std::vector<std::uint16_t> factors;
  for (const auto& d : demands) {
    if (d.groups >= 2) factors.push_back(d.groups);
  }
  const auto count = use_counts_->find(result);
  if (count != use_counts_->end() && count->second == 1) {
    // following() starts with this operation itself, so the first entry is skipped to look at
    // later readers only.
    const auto later = following().subspan(1);
    const auto reader = std::find_if(later.begin(), later.end(), [&](const graph::Operation& o) {
      return std::find(o.inputs.begin(), o.inputs.end(), result) != o.inputs.end();
    });
    if (reader != later.end()) {
      const auto* view = std::get_if<tensor::AxisFactorView>(&reader->kind);
      const std::size_t n = result_shape.rank();
      // A view that splits the last axis and merges into axis 0 adds its factor as a grouping,
      // provided it divides the last dimension: 64 columns with factor 8 qualify, with factor 6
      // they do not. Testing n >= 1 and factor >= 1 first protects n - 1 and the remainder, and
      // the upper bound makes the 16-bit cast lossless.
      if (view && !view->reversed && n >= 1 && view->split_axis == n - 1 && view->merge_axis == 0 &&
          view->factor >= 1 && view->factor <= 65535 && result_shape.dims.back() % view->factor == 0) {
        factors.push_back(static_cast<std::uint16_t>(view->factor));
      }
    }
  }
  // unique removes only adjacent repeats, hence the sort. Demands of 8, 4 and 8 become 4, 8.
  std::sort(factors.begin(), factors.end());
  factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
  std::vector<std::optional<GroupedOutputLayout>> choices;
  for (auto f : factors) choices.push_back(GroupedOutputLayout{16, f});
  // Without a grouping the loop below must still run once, with no grouped layout asked for.
  if (choices.empty()) choices.push_back(std::nullopt);

  const auto direct = demand::direct_consumer_layouts(following(), result, result_shape, config.tile_count);
  std::vector<plan::OperatorPlan> list;
  for (const auto& choice : choices) {
    for (auto& p : detail::plans(op, operands, parameters, result_shape, config, cache, layout_sensitive_result_,
                                 choice, direct, demands)) {
      if (auto* alias = p.requirements.output_aliasing.get_if<plan::aliasing::MayAliasInputs>()) {
        // An input may share storage with the result only if it is no parameter and this operation
        // is its single reader; otherwise overwriting it would destroy a value still needed.
        // Indices beyond the operation's inputs go too.
        std::erase_if(alias->operands, [&](std::uint16_t i) {
          const bool parameter = i < parameters.size() && parameters[i];
          if (parameter || i >= op.inputs.size()) return true;
          const auto uses = use_counts_->find(op.inputs[i]);
          return uses == use_counts_->end() || uses->second != 1;
        });
      }
      // Compared after the aliasing is trimmed, so plans that differed only in removed operands
      // collapse into one. The first occurrence keeps its place.
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
    }
  }

  using compile::config::ConversionStreamingPolicy;
  const auto streaming = config.conversion_streaming;
  std::erase_if(list, [&](const plan::OperatorPlan& p) {
    // The three lists may differ in length; only positions present in each are checked.
    const std::size_t n = std::min({operands.size(), exempt.size(), p.requirements.inputs.size()});
    for (std::size_t i = 0; i < n; ++i) {
      if (exempt[i]) continue;
      const auto& required = p.requirements.inputs[i].format;
      const auto& present = operands[i].format.layout.order;
      if (present == required.layout.order) continue;
      const auto b = required.layout.order.block_major_order();
      // Marks conversions that need streaming to be reachable. Going from RowMajor to
      // Amp(TransposedRight) is not among them, while a block-major TransposedMatrix target is,
      // whatever the present order.
      const bool hard = (b && b->kind == BlockMajorOrder::Kind::TransposedMatrix) ||
                        (required.layout.order.amp_order() == AmpOrder::TransposedRight &&
                         present.kind() != ElementOrder::Kind::RowMajor);
      // Under Always a hard conversion rules the plan out even if it could stream; under the other
      // policies only a non-streamable one does.
      if (hard && (streaming == ConversionStreamingPolicy::Always || !streamable(operands[i], required))) return true;
    }
    return false;
  });

  if (gemm) {
    // The limit handed over is at least 1, even if the configured one is 0. Plans of other
    // operations are not screened.
    list = detail::retain(std::move(list), operands, result_shape, cache,
                          std::max<std::size_t>(config.operator_candidate_limit, 1), demands, config.capacity_baseline);
  }

  std::vector<plan::OperatorPlan> out;
  for (auto& p : list) {
    // The variant with each input set to Complete is built from a copy, because the plan as listed
    // may be emitted too.
    plan::OperatorPlan complete = p;
    for (auto& input : complete.requirements.inputs) input.materialization = plan::OperandMaterialization::Complete;
    bool forced = false;
    const std::size_t n = std::min(p.requirements.inputs.size(), operands.size());
    // A single operand that must be streamed into a transposing order restricts the plan to its
    // complete variant. Exempt operands count here as well.
    for (std::size_t i = 0; i < n; ++i) {
      const auto& required = p.requirements.inputs[i].format;
      if (operands[i].format.layout.order != required.layout.order && transposing(required.layout.order) &&
          streamable(operands[i], required)) {
        forced = true;
      }
    }
    if (forced || streaming == ConversionStreamingPolicy::Never) {
      out.push_back(std::move(complete));
    } else if (streaming == ConversionStreamingPolicy::WhenRequired) {
      // Compared before `complete` is moved from. The complete variant comes first, and the listed
      // plan follows only if it differs, so one plan yields one or two entries.
      const bool same = complete == p;
      out.push_back(std::move(complete));
      if (!same) out.push_back(std::move(p));
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

CandidateSearch CandidateSearch::make(const std::vector<graph::Operation>* region, std::size_t index,
                                      bool result_is_output,
                                      const std::map<graph::ValueId, std::uint32_t>* use_counts,
                                      const compile::config::PipelineConfig* config,
                                      const demand::OutputDemands* demands) {
  // The null test on region comes before region->size(), so a null pointer stops here and is not
  // dereferenced.
  KORVEL_INVARIANT(region && index < region->size() && use_counts && config && demands,
                   "a candidate search needs its operation and the region's records");
  CandidateSearch search;
  search.region_ = region;
  search.index_ = index;
  search.use_counts_ = use_counts;
  search.config_ = config;
  search.demands_ = demands;
  // The flag is computed once from the records as they stand now; later changes to the use counts
  // do not update it. For the last operation the span of later ones is empty.
  search.layout_sensitive_result_ = sensitive((*region)[index], std::span(*region).subspan(index + 1),
                                              result_is_output, *use_counts, *config);
  return search;
}

}  // namespace zaz_ozazoda::planner::candidates::search
