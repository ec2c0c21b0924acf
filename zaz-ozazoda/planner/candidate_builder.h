#pragma once
// Building a candidate program: the region builder walks the graph's
// operations, takes the plan the recipe pins or searches and prices plans,
// emits the chosen one behind its operand conversions and brings each result
// into its canonical layout (unless its one reader, in a plan made afresh,
// takes it more cheaply as written); structured repeats become repeat
// operations with a body built the same way.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/planner/bind.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/candidate.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/planner/recipe.h"
#include "zaz-ozazoda/tensor/layout.h"
#include "zaz-ozazoda/tensor/layout_error.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::build {

// The default layout of a value: row-major rows over the tiles (rank 2 and
// more) or the flattened tensor dealt out in 64-bit blocks (rank 0 and 1),
// in standard memory. Fails `EmptyTileGroup` for a zero tile count or a
// shape with a zero-sized dimension, which would leave no tile any rows.
std::expected<tensor::Layout, tensor::LayoutError> canonical(const tensor::TensorShape& shape,
                                                             const tensor::Precision& precision,
                                                             std::uint16_t tile_count, bool capacity_baseline);

// The starting layout of a parameter whose format the planner chooses: the
// flattened tensor dealt out in the largest 64-bit-or-smaller blocks that
// divide it, at most one block per tile. Fails `EmptyTileGroup` for no tiles
// or no elements.
std::expected<tensor::Layout, tensor::LayoutError> flat_parameter_layout(const tensor::TensorShape& shape,
                                                                         const tensor::Precision& precision,
                                                                         std::uint16_t tile_count);


// The owner rotation of a row-split product's own values. Its rows may be
// split alone or into parts of neighbouring tiles (replicas, column parts),
// part i on the group of tiles from i * group. When they span more tiles than
// both the left operand it is converted from (`left`; none when the operand
// takes the product's own layout and moves with it) and the boundary format
// it is converted to (none: no conversion), the rotation is one group; when
// rows split alone span fewer than both, T - 1; else none. Two row splits
// that both start on tile 0 overlap only on the first tiles; moved over, they
// do not overlap.
std::optional<std::uint16_t> product_owner_shift(const plan::OperatorPlan& plan,
                                                 const std::optional<tensor::Layout>& left,
                                                 const std::optional<tensor::TensorFormat>& boundary,
                                                 std::uint16_t tile_count);
// How a (plan, early-cast) pair ranks: four figures compared in order,
// smallest first. By cycles first when the recipe carries choices; else by
// total bytes first when planning for capacity, and otherwise by total bytes
// only where they exceed half the tile memory budget, then by cycles.
using SelectionKey = std::array<std::uint64_t, 4>;

// A priced pair: its key, the plan and whether its casts move early (the
// pair's switch, or the recipe already asking for it).
struct Evaluation {
  SelectionKey key{};
  plan::OperatorPlan plan;
  bool early = false;

  bool operator==(const Evaluation&) const = default;
};

// What pricing needs to know about the operation being planned. Points into
// the region builder's state, which outlives every pricing of the operation.
struct PairContext {
  const graph::Operation* operation = nullptr;
  std::span<const mid::MidValueId> operand_values;
  std::span<const tensor::TensorType> operand_types;
  std::span<const bool> parameters;  // per operand: a parameter value
  std::span<const bool> automatic;   // per operand: its layout is still open
  const tensor::TensorShape* result_shape = nullptr;
  const std::map<graph::ValueId, std::uint32_t>* use_counts = nullptr;
  // The element orders the result's fixed readers read it in.
  std::span<const tensor::ElementOrder> read_orders;
};

// The per-candidate program builder: the candidate's copy of the recipe,
// in which the builder records its choices, and the values and bindings of
// the program under construction. Used by one thread; the graph, the
// configuration, the cost model and the fragment cache are shared and must
// outlive it.
class Builder {
 public:
  template <estimate::cycles::CostModel M>
  static Builder make(recipe::Recipe recipe, const graph::ComputeGraph* graph,
                      const compile::config::PipelineConfig* config, const M* model, cache::FragmentCache* cache) {
    return Builder(std::move(recipe), graph, config, std::make_shared<bind::detail::ModelPricing<M>>(model), cache);
  }
  // The same over an already type-erased cost model.
  static Builder make_priced(recipe::Recipe recipe, const graph::ComputeGraph* graph,
                             const compile::config::PipelineConfig* config,
                             std::shared_ptr<const bind::detail::Pricing> pricing, cache::FragmentCache* cache) {
    return Builder(std::move(recipe), graph, config, std::move(pricing), cache);
  }

  recipe::Recipe recipe;
  bind::ValueBuilder values;
  bind::Bindings value_map;
  // Per searched operation, the plans it was chosen from.
  std::map<graph::OperationId, std::vector<plan::OperatorPlan>> alternatives;
  // For a value standing for an iterated repeat argument, the repeat's count.
  std::map<mid::MidValueId, std::uint32_t> iteration_counts;
  // Parameters stored in the layout their one reader uses, and the bytes they
  // hold per tile at most (their largest shards summed).
  std::set<mid::MidValueId> reader_layout_parameters;
  std::uint64_t reader_layout_bytes = 0;
  // The recipe pins a plan or leaves a boundary open.
  bool has_choices = false;
  // Where the plans of unpinned GEMMs are remembered between builds; none
  // generates them every time.
  cache::GeneratedPlans* generated_plans = nullptr;

  // Builds the operations of one region in order, binding every result, and
  // returns them with their conversions in emission order.
  std::expected<std::vector<mid::MidOperation>, error::LoweringError> region(
      const std::vector<graph::Operation>& operations, std::span<const graph::ValueId> yields,
      const graph::ShapeMap& shapes);

  // Prices one (plan, early-cast) pair of the operation on scratch state;
  // nothing when the pair cannot be built or analysed. Changes nothing.
  std::optional<Evaluation> evaluate_pair(const PairContext& context, const plan::OperatorPlan& plan,
                                          bool early) const;

  const graph::ComputeGraph& graph() const { return *graph_; }
  const compile::config::PipelineConfig& config() const { return *config_; }

 private:
  Builder(recipe::Recipe recipe, const graph::ComputeGraph* graph, const compile::config::PipelineConfig* config,
          std::shared_ptr<const bind::detail::Pricing> pricing, cache::FragmentCache* cache);

  // One repeat operation of the enclosing region: the copies and conversions
  // its inputs need go to `operations`, followed by the repeat itself.
  // Holds an automatic parameter read by one operation, outside any repeat,
  // in the layout that operation requires while such parameters, with the
  // `beside` bytes per tile of the operation's other operands, fit their
  // share of the memory budget; false when it is left to a compact home.
  // Whether the plan's fragment reads operand `k`, given in the plan's
  // required format, where it lies rather than copying it first: only then
  // does holding it in that format spare a copy.
  bool reads_in_place(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                      const tensor::TensorShape& result_shape, std::size_t k) const;
  bool hold_in_reader_layout(mid::MidValueId parameter, graph::ValueId input, const tensor::TensorFormat& required,
                             std::uint64_t beside, const std::map<graph::ValueId, std::uint32_t>& use_counts);
  std::expected<void, error::LoweringError> repeat(const graph::Operation& operation,
                                                   const std::map<graph::ValueId, std::uint32_t>& use_counts,
                                                   std::vector<mid::MidOperation>& operations);
  // What an operation reads as the build has bound it so far.
  struct Operands {
    std::vector<mid::MidValueId> values;
    std::vector<tensor::TensorType> types;
    // Spans of bool need contiguous bools, which vector<bool> does not hold.
    std::unique_ptr<bool[]> parameters;  // per operand: a parameter value
    std::unique_ptr<bool[]> automatic;   // per operand: its layout is still open
    std::span<const bool> parameter_span() const { return {parameters.get(), values.size()}; }
    std::span<const bool> automatic_span() const { return {automatic.get(), values.size()}; }
  };
  // Fails `UnknownValue` for an operand not bound yet.
  std::expected<Operands, error::LoweringError> bound_operands(const graph::Operation& operation) const;
  // The plans `operations[i]` is chosen from when the recipe pins none: an
  // attention operation's attention plans alone.
  std::expected<std::vector<plan::OperatorPlan>, error::LoweringError> plans_for(
      const std::vector<graph::Operation>& operations, std::size_t i, const Operands& operands,
      const tensor::TensorShape& result_shape, bool result_is_output,
      const std::map<graph::ValueId, std::uint32_t>& use_counts,
      const candidates::demand::OutputDemands& demands) const;
  // In a plan made afresh, whether the result of `operations[i]`, bound to
  // `produced`, is better left in the layout its plan writes than brought
  // into `boundary`: its one reader, planned afresh, is priced both ways as
  // it would be chosen, the conversion counted on the boundary's side. A
  // product's output kept in the order the next product reads spares a
  // conversion there and another at the boundary.
  bool leave_open(const std::vector<graph::Operation>& operations, std::size_t i, mid::MidValueId produced,
                  const tensor::TensorFormat& boundary, const graph::ShapeMap& shapes,
                  std::span<const graph::ValueId> yields, const std::map<graph::ValueId, std::uint32_t>& use_counts,
                  const candidates::demand::OutputDemands& demands) const;
  // The first pairing with the least key; nothing when none can be priced.
  std::optional<Evaluation> best_evaluation(const PairContext& context,
                                            const std::vector<plan::OperatorPlan>& candidates) const;
  // The chosen plan and early switch of one computing operation.
  std::expected<std::pair<plan::OperatorPlan, bool>, error::LoweringError> select(
      const PairContext& context, const std::vector<plan::OperatorPlan>& candidates, bool pinned) const;
  std::optional<Evaluation> fragment_price(const PairContext& context, const plan::OperatorPlan& plan,
                                           bool early) const;
  std::optional<Evaluation> trial_price(const PairContext& context, const plan::OperatorPlan& plan,
                                        bool early) const;
  // The format an operation's result is converted to at its boundary: a
  // fixed output format of the configuration, else the canonical layout at the
  // result's own precision; none when the recipe leaves the boundary open,
  // the result is a graph output that no operation reads, or only views and
  // attention read it.
  std::expected<std::optional<tensor::TensorFormat>, tensor::LayoutError> boundary_format(
      graph::ValueId result, const tensor::TensorShape& shape, const tensor::Precision& precision) const;
  SelectionKey key(std::uint64_t cycles, std::uint64_t largest_standard, std::uint64_t exchange_rows,
                   std::uint64_t total) const;
  // Whether `value` is a host input whose layout the planner chooses (even
  // when the search has pinned it since), still on its identity owners and
  // held in `required`: where it lies is where the host writes it.
  bool host_written(mid::MidValueId value, const tensor::TensorFormat& required) const;

  const graph::ComputeGraph* graph_;
  const compile::config::PipelineConfig* config_;
  std::shared_ptr<const bind::detail::Pricing> pricing_;
  cache::FragmentCache* cache_;
  // Graph outputs that no operation of the graph reads.
  std::set<graph::ValueId> unread_outputs_;
  // Values that only views (which take any layout) and attention (which
  // brings its operands into layouts of its own) read, and that are neither
  // graph outputs nor repeat yields.
  std::set<graph::ValueId> relaid_only_;
};

namespace detail {
std::expected<candidate::Candidate, error::LoweringError> build_candidate(
    const graph::ComputeGraph& graph, const compile::config::PipelineConfig& config,
    std::shared_ptr<const bind::detail::Pricing> pricing, cache::FragmentCache& cache, const recipe::Recipe& recipe,
    cache::GeneratedPlans* generated_plans = nullptr);
}  // namespace detail

// Builds `recipe` into a validated, rewritten and estimated candidate: the
// recipe checks, the program inputs, the region builder, parameter homes,
// the resolution of the recipe's choices, ownership, then the rewrites in
// their fixed order. Nothing passed in changes; builds of several recipes
// may run at once sharing the cost model, the fragment cache and the
// generated plans (when given; they must be those of this graph).
template <estimate::cycles::CostModel M>
std::expected<candidate::Candidate, error::LoweringError> build_candidate(
    const graph::ComputeGraph& graph, const compile::config::PipelineConfig& config, const M& model,
    cache::FragmentCache& cache, const recipe::Recipe& recipe, cache::GeneratedPlans* generated_plans = nullptr) {
  return detail::build_candidate(graph, config, std::make_shared<bind::detail::ModelPricing<M>>(&model), cache,
                                 recipe, generated_plans);
}

}  // namespace zaz_ozazoda::planner::build

namespace zaz_ozazoda::planner {

// The program of the empty recipe, built with a fragment cache of its own:
// the planner's answer when it is given no choices at all.
template <estimate::cycles::CostModel M>
std::expected<mid::MidProgram, error::LoweringError> build_baseline(const graph::ComputeGraph& graph,
                                                                    const compile::config::PipelineConfig& config,
                                                                    const M& model) {
  cache::FragmentCache cache;
  auto candidate = build::build_candidate(graph, config, model, cache, recipe::Recipe{});
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  return std::move(candidate->program);
}

}  // namespace zaz_ozazoda::planner
