#pragma once
// How a chosen operator plan enters the program being built: the store of the
// program's values, bringing a value into a required format, and splicing a
// plan's fragment in behind the conversions its operands need.
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::planner::cache {
class FragmentCache;
}

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::bind {

// The values of a program while it is built: only ever appended, a value's id
// equal to its index.
struct ValueBuilder {
  std::vector<mid::MidValue> values;
  std::set<mid::MidValueId> automatic;   // parameters whose layout is still open
  std::set<mid::MidValueId> parameters;  // parameter inputs and every value derived from one

  // Appends a value of `type` sharing the source's owners, origin and storage
  // group; it is a parameter when the source is.
  mid::MidValueId derived_value(mid::MidValueId source, tensor::TensorType type);
  // Fixes the layout of an automatic input once: true when the value was
  // automatic (it now has `layout`, its precision unchanged), false otherwise
  // (nothing changed).
  bool retarget_automatic_input(mid::MidValueId value, tensor::Layout layout);
  // Stops the process for an id outside the list.
  const mid::MidValue& value(mid::MidValueId id) const;
};

// The graph value -> current program value map of a build.
using Bindings = std::map<graph::ValueId, mid::MidValueId>;

namespace detail {

// The two prices binding asks of a cost model, behind one interface so that
// the binding itself is compiled once.
class Pricing {
 public:
  virtual estimate::cycles::RearrangementCost rearrangement_cost(const tensor::TensorShape& shape,
                                                                 const tensor::Precision& precision,
                                                                 mid::CopyPolicy policy, const tensor::Layout& source,
                                                                 const tensor::Layout& target) const = 0;
  virtual std::uint64_t cast_format_cycles(const tensor::TensorType& type,
                                           const tensor::TensorFormat& format) const = 0;

 protected:
  ~Pricing() = default;
};

template <estimate::cycles::CostModel M>
class ModelPricing final : public Pricing {
 public:
  explicit ModelPricing(const M* model) : model_(model) {}
  estimate::cycles::RearrangementCost rearrangement_cost(const tensor::TensorShape& shape,
                                                         const tensor::Precision& precision, mid::CopyPolicy policy,
                                                         const tensor::Layout& source,
                                                         const tensor::Layout& target) const override {
    return model_->rearrangement_cost(shape, precision, policy, source, target);
  }
  std::uint64_t cast_format_cycles(const tensor::TensorType& type, const tensor::TensorFormat& format) const override {
    return model_->cast_format_cycles(type, format);
  }

 private:
  const M* model_;
};

mid::MidValueId ensure_format(mid::MidValueId value, tensor::TensorFormat required,
                              plan::OperandMaterialization materialization, graph::OperationId source,
                              mid::LocalSite site, const Pricing& pricing, ValueBuilder& builder,
                              std::vector<mid::MidOperation>& operations);

std::expected<void, error::LoweringError> emit_selected(const graph::Operation& operation,
                                                        tensor::TensorShape result_shape,
                                                        const plan::OperatorPlan& plan, const Pricing& pricing,
                                                        cache::FragmentCache& fragments, std::uint16_t tile_count,
                                                        Bindings& bindings, ValueBuilder& builder,
                                                        std::vector<mid::MidOperation>& operations);

}  // namespace detail

// Makes `value` available in `required` at `site` of the region being built:
// appends at most an "input.copy", a "cast" and an "output.copy" (each a child
// of `site`, priced by `model`) and returns the value in the required format.
// Under `DispatchSlices` only the precision is brought in line. A first
// requirement on an automatic input fixes its layout instead of copying.
template <estimate::cycles::CostModel M>
mid::MidValueId ensure_format(mid::MidValueId value, tensor::TensorFormat required,
                              plan::OperandMaterialization materialization, graph::OperationId source,
                              mid::LocalSite site, const M& model, ValueBuilder& builder,
                              std::vector<mid::MidOperation>& operations) {
  return detail::ensure_format(value, std::move(required), materialization, source, std::move(site),
                               detail::ModelPricing<M>(&model), builder, operations);
}

// The same at a site named only by its role ("boundary").
template <estimate::cycles::CostModel M>
mid::MidValueId ensure_format(mid::MidValueId value, tensor::TensorFormat required,
                              plan::OperandMaterialization materialization, graph::OperationId source,
                              std::string_view role, const M& model, ValueBuilder& builder,
                              std::vector<mid::MidOperation>& operations) {
  return ensure_format(value, std::move(required), materialization, source, mid::LocalSite::from(role), model,
                       builder, operations);
}

// Puts `operation`, carried out by `plan`, into the program: converts operand
// i at site "input" with coordinate i, splices the plan's cached fragment
// after the conversions and binds the operation's first result to the one new
// result value. An unbound operand fails `UnknownValue`; a missing fragment or
// one that cannot be spliced fails `InvalidImplementation`.
template <estimate::cycles::CostModel M>
std::expected<void, error::LoweringError> emit_selected(const graph::Operation& operation,
                                                        tensor::TensorShape result_shape,
                                                        const plan::OperatorPlan& plan, const M& model,
                                                        cache::FragmentCache& fragments, std::uint16_t tile_count,
                                                        Bindings& bindings, ValueBuilder& builder,
                                                        std::vector<mid::MidOperation>& operations) {
  return detail::emit_selected(operation, std::move(result_shape), plan, detail::ModelPricing<M>(&model), fragments,
                               tile_count, bindings, builder, operations);
}

// Whether the plan's operand and result shards fit one tile: the largest
// interleaved shard within 424,880 bytes, and it plus the largest standard
// shard plus the standard reservation within the tile budget (capped at
// 586,960). Sums saturate, so an overflow never reads as a fit.
bool plan_fits_operator_memory(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                               const tensor::TensorType& result, const compile::config::PipelineConfig& config);

}  // namespace zaz_ozazoda::planner::bind
