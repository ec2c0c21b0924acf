/*
 * Builds a repeat operation: a builder collects the body's operations and shapes, and
 * `ComputeGraph::repeat` drives it from argument ids to the finished region. The repeat checks its
 * inputs, takes ids for the body's arguments, runs the caller's body function, checks the yields
 * and then appends a single operation to the graph. Body operations draw ids from the graph's
 * counters but are stored in the region, with a shape map of their own.
 */
#include "zaz-ozazoda/graph/region_builder.h"

#include <algorithm>

#include "support/error.h"
#include "zaz-ozazoda/graph/compute_graph.h"

namespace zaz_ozazoda::graph {

RegionBuilder::RegionBuilder(std::vector<ValueId> arguments, const std::vector<tensor::TensorShape>& shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(&next_operation), next_value_(&next_value) {
  // Sizes are read from `arguments_` because the parameter has been moved from. An argument beyond
  // the shorter list gets no shape, so `value_shape` returns nullptr for it.
  const std::size_t paired = std::min(arguments_.size(), shapes.size());
  for (std::size_t i = 0; i < paired; ++i) value_shapes_.insert_or_assign(arguments_[i], shapes[i]);
}

std::expected<ValueId, GraphError> RegionBuilder::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  return append_inferred(operations_, value_shapes_, *next_operation_, *next_value_, std::move(kind),
                         std::move(inputs));
}

std::expected<std::vector<ValueId>, GraphError> RegionBuilder::append_with_shapes(
    OperationKind kind, std::vector<ValueId> inputs, std::vector<tensor::TensorShape> result_shapes) {
  return append_operation(operations_, value_shapes_, *next_operation_, *next_value_, std::move(kind),
                          std::move(inputs), std::move(result_shapes));
}

const tensor::TensorShape* RegionBuilder::value_shape(ValueId value) const {
  auto it = value_shapes_.find(value);
  return it == value_shapes_.end() ? nullptr : &it->second;
}

// Callable on an rvalue only, because it moves the builder's parts into the region. The yields are
// checked first, while the shape map is still in place.
std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  if (auto valid = validate_inputs(value_shapes_, yields); !valid) return std::unexpected(valid.error());
  return Region{std::move(arguments_), std::move(operations_), std::move(yields), std::move(value_shapes_)};
}

std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count,
                                                                     std::vector<ValueId> carried,
                                                                     std::vector<ValueId> invariant,
                                                                     std::vector<ValueSequenceId> sequences,
                                                                     const RepeatBody& body) {
  if (count == 0) return std::unexpected(GraphError{GraphError::EmptyRepeat{}});
  if (auto valid = validate_inputs(shapes_, carried); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_inputs(shapes_, invariant); !valid) return std::unexpected(valid.error());
  for (ValueSequenceId sequence : sequences) {
    // A sequence id is used as an index into `sequences_`, so the range test has to come before
    // the lookup.
    if (sequence.value >= sequences_.size()) return std::unexpected(GraphError{GraphError::UnknownSequence{sequence}});
    const std::size_t available = sequences_[sequence.value].values.size();
    // A longer sequence is accepted: 5 entries serve a count of 4, but 3 do not.
    if (available < count) {
      return std::unexpected(GraphError{GraphError::ShortSequence{sequence, available, count}});
    }
  }

  // From here on ids are taken for good, even when the body or a later check fails.
  const std::size_t carried_count = carried.size();
  const std::size_t invariant_count = invariant.size();
  std::vector<ValueId> arguments = allocate_values(next_value_, carried_count + invariant_count + sequences.size());

  std::vector<tensor::TensorShape> argument_shapes;
  argument_shapes.reserve(arguments.size());
  // `at` finds each of these because both lists were validated against the same map above.
  for (ValueId value : carried) argument_shapes.push_back(shapes_.at(value));
  for (ValueId value : invariant) argument_shapes.push_back(shapes_.at(value));
  for (ValueSequenceId sequence : sequences) {
    // Checked above: the sequence has at least `count` >= 1 entries, all declared with shapes.
    argument_shapes.push_back(shapes_.at(sequences_[sequence.value].values.front()));
  }

  // `arguments` is copied into the builder, since the roles below are still cut from it.
  RegionBuilder builder(arguments, argument_shapes, next_operation_, next_value_);
  // The cuts follow the order in which the shapes were pushed. With 2 carried, 1 invariant and 1
  // sequence, positions 0 and 1 are carried, 2 is invariant and 3 is iterated.
  const auto first_invariant = arguments.begin() + static_cast<std::ptrdiff_t>(carried_count);
  const auto first_iterated = first_invariant + static_cast<std::ptrdiff_t>(invariant_count);
  const RepeatArguments roles{std::vector<ValueId>(arguments.begin(), first_invariant),
                              std::vector<ValueId>(first_invariant, first_iterated),
                              std::vector<ValueId>(first_iterated, arguments.end())};

  auto yields = body(builder, roles);
  if (!yields) return std::unexpected(std::move(yields.error()));
  // The count is settled first so that the loop below can index `yields` and `carried` with the
  // same `i`.
  if (yields->size() != carried_count) {
    return std::unexpected(GraphError{GraphError::YieldArity{carried_count, yields->size()}});
  }
  // A yield becomes the carried argument of the next iteration, so its shape must equal the one
  // that argument was declared with. A yield the body cannot read has no shape and is reported as
  // `YieldShape` too.
  for (std::size_t i = 0; i < carried_count; ++i) {
    const tensor::TensorShape* shape = builder.value_shape((*yields)[i]);
    if (!shape || *shape != shapes_.at(carried[i])) return std::unexpected(GraphError{GraphError::YieldShape{i}});
  }
  auto region = std::move(builder).finish(std::move(*yields));
  if (!region) return std::unexpected(std::move(region.error()));

  std::vector<tensor::TensorShape> result_shapes;
  result_shapes.reserve(carried_count);
  for (ValueId value : carried) result_shapes.push_back(shapes_.at(value));
  // `carried` is moved only now, after the yield check and the result shapes have read it. The
  // invariant values follow it, and the two counts stored in the repeat tell where one group ends.
  std::vector<ValueId> inputs = std::move(carried);
  inputs.insert(inputs.end(), invariant.begin(), invariant.end());
  Repeat repeat{count, carried_count, invariant_count, std::move(sequences), std::move(*region)};
  return append_operation(operations_, shapes_, next_operation_, next_value_, std::move(repeat), std::move(inputs),
                          std::move(result_shapes));
}

}  // namespace zaz_ozazoda::graph
