// Implements zaz-ozazoda/mid/program.h.
// The integrity check of a mid-level program and the refresh of its estimates.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

#include "support/debug.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid {
namespace {

// Shortens the free-text rejection used throughout this check; the layout and owner failures keep
// their structured errors instead.
ProgramError invalid(std::string detail) { return ProgramError::invalid(std::move(detail)); }

// Indexes without a range check. The rule helpers below may call it on an operation's inputs and
// results only because validate_region has already passed those ids through `define`, which
// rejects any id outside the table.
const MidValue& value_of(std::span<const MidValue> values, MidValueId id) { return values[id.value]; }

bool valid_axis(const tensor::TensorAxis& axis, std::size_t rank) { return axis.resolve(rank).has_value(); }

// An empty alias list passes, so an operation that shares no storage needs no entry here.
bool valid_aliases(const std::vector<OutputAlias>& aliases, const MidOperation& op) {
  return std::ranges::all_of(aliases, [&](const OutputAlias& alias) {
    return alias.result < op.results.size() && alias.input < op.inputs.size();
  });
}

// The input must broadcast into result `j` when both are aligned at their innermost axis.
bool valid_elementwise(const tensor::TensorShape& input, const MidOperation& op, std::size_t j,
                       std::span<const MidValue> values) {
  // `j` comes from the operand description, not from the operation, so it is bounded before it
  // selects a result.
  if (j >= op.results.size()) return false;
  const auto& result = value_of(values, op.results[j]).tensor_type.shape;
  if (input.rank() > result.rank()) return false;
  // `lead` counts the outer result axes the input lacks. Input [1, 8] into result [4, 3, 8] gives
  // lead 1: extent 1 stretches to 3 and 8 matches 8. Input [3] into [4, 8] fails, since 3 is
  // compared with 8.
  const std::size_t lead = result.rank() - input.rank();
  for (std::size_t i = 0; i < input.rank(); ++i) {
    if (input.dims[i] != 1 && input.dims[i] != result.dims[lead + i]) return false;
  }
  return true;
}

// Each bound must name an existing axis and cover at least one position; a window with no bounds
// passes.
bool valid_window(const OperandWindow& window, const tensor::TensorShape& input) {
  return std::ranges::all_of(
      window, [&](const WindowBound& bound) { return bound.axis < input.rank() && bound.start < bound.end; });
}

const tensor::Precision& precision(std::span<const MidValue> values, MidValueId id) {
  return value_of(values, id).tensor_type.format.precision;
}
const tensor::TensorShape& shape(std::span<const MidValue> values, MidValueId id) {
  return value_of(values, id).tensor_type.shape;
}

// Inputs beyond the first two are allowed here, and only the first two have their axes checked.
// The size test must come first because the axis checks index the inputs and the result directly.
bool executable_product(const Product& product, const MidOperation& op, std::span<const MidValue> values) {
  if (op.inputs.size() < 2 || op.results.size() != 1) return false;
  if (product.inner_block == 0 || product.output_columns == 0) return false;
  if (!valid_axis(product.axes.left_inner, shape(values, op.inputs[0]).rank())) return false;
  if (!valid_axis(product.axes.right_inner, shape(values, op.inputs[1]).rank())) return false;
  if (!valid_axis(product.axes.output_column, shape(values, op.results[0]).rank())) return false;
  return valid_aliases(product.output_aliases, op);
}

// The result must drop the summed axis rather than keep it with extent 1: summing [4, 8, 16] over
// axis 1 has to give [4, 16]. The axis is bounded before the erase, which would otherwise run past
// the end of the copied dims.
bool executable_sum(const Compute::Sum& sum, const MidOperation& op, std::span<const MidValue> values) {
  if (op.inputs.size() != 1 || op.results.size() != 1) return false;
  const auto& input = shape(values, op.inputs[0]);
  if (sum.axis >= input.rank()) return false;
  if (precision(values, op.inputs[0]) != precision(values, op.results[0])) return false;
  auto reduced = input.dims;
  reduced.erase(reduced.begin() + sum.axis);
  return reduced == shape(values, op.results[0]).dims;
}

// Operand `i` describes input `i`. There may be more inputs than operands, and the surplus gets no
// indexing check, but never the reverse, as the loop indexes inputs by operand position.
bool executable_kernel(const Compute::Kernel& call, const MidOperation& op, std::span<const MidValue> values) {
  if (op.results.empty() || call.operands.size() > op.inputs.size()) return false;
  for (std::size_t i = 0; i < call.operands.size(); ++i) {
    const auto& input = shape(values, op.inputs[i]);
    const auto& operand = call.operands[i].value;
    if (const auto* elementwise = std::get_if<OperandIndexing::Elementwise>(&operand)) {
      if (!valid_elementwise(input, op, elementwise->result, values)) return false;
    } else if (!valid_window(std::get<OperandIndexing::Local>(operand).window, input)) {
      return false;
    }
  }
  if (call.kernel.is<kernel::TileKernelSpec::Gemm>()) return false;  // matrix products are Products
  // A cast has stricter rules than other kernels: its precisions must match the kernel's own pair,
  // and the shapes must be equal, so the broadcasting that the elementwise check permits is
  // refused here.
  if (const auto* cast = call.kernel.get_if<kernel::TileKernelSpec::Cast>()) {
    if (op.inputs.empty() || op.results.size() != 1 || call.operands.size() != 1) return false;
    if (precision(values, op.inputs[0]) != cast->from || precision(values, op.results[0]) != cast->to) return false;
    if (shape(values, op.inputs[0]) != shape(values, op.results[0])) return false;
  }
  return valid_aliases(call.output_aliases, op);
}

// Ties the counts of the operation to those of its body. With count 3, one carried input, two
// invariant inputs and one iterated list, the operation needs three inputs and one result, the
// body four arguments and one yield, and the list three entries, one per iteration.
bool repeat_shape_holds(const MidRepeat& repeat, const MidOperation& op) {
  if (repeat.count == 0) return false;
  if (op.results.size() != repeat.carried_inputs) return false;
  if (op.inputs.size() != repeat.carried_inputs + repeat.invariant_inputs) return false;
  if (op.results.size() != repeat.body.yields.size()) return false;
  if (repeat.body.arguments.size() != repeat.iterated_inputs.size() + op.inputs.size()) return false;
  for (const auto& list : repeat.iterated_inputs) {
    if (list.size() != repeat.count) return false;
  }
  return true;
}

}  // namespace

// Checks the value table first, then walks the operations. The order matters: the walk looks up
// types by id and relies on each table entry sitting at its own index.
std::expected<void, ProgramError> MidProgram::validate() const {
  const std::size_t count = values.size();
  for (std::size_t index = 0; index < count; ++index) {
    const MidValue& value = values[index];
    if (value.id.value != index || value.storage_group.value >= count) {
      return std::unexpected(invalid(fmt::format("invalid value binding {}", support::debug(value.id))));
    }
    const std::uint16_t layout_tiles = value.tensor_type.format.layout.tiling.tile_count;
    if (layout_tiles == 0) return std::unexpected(ProgramError::layout(tensor::LayoutError::EmptyTileGroup{}));
    // The layout may use fewer tiles than the program has, but not more: 8 layout tiles in a
    // program of 4 is a capacity error. Owners are checked afterwards, against both counts.
    if (layout_tiles > tile_count) {
      return std::unexpected(ProgramError::layout(tensor::LayoutError::TileCapacity{layout_tiles, tile_count}));
    }
    if (auto owners = value.owners.validate(layout_tiles, tile_count); !owners) {
      return std::unexpected(ProgramError::layout(owners.error()));
    }
  }
  std::vector<MidValueId> arguments;
  arguments.reserve(inputs.size());
  for (const auto& input : inputs) arguments.push_back(input.value);
  // Both sets span the whole recursion, so an id or work site used in one repeat body cannot
  // appear again in another body or at the top level.
  std::set<MidValueId> defined;
  std::set<WorkSite> sites;
  return validate_region(arguments, operations, yields, defined, sites);
}

// Walks one region in order and recurses into repeat bodies. `defined` and `sites` are shared with
// every enclosing region, while `available` starts empty for each one, so a body can read outer
// values only through its arguments.
std::expected<void, ProgramError> MidProgram::validate_region(std::span<const MidValueId> arguments,
                                                              std::span<const MidOperation> region,
                                                              std::span<const MidValueId> region_yields,
                                                              std::set<MidValueId>& defined,
                                                              std::set<WorkSite>& sites) const {
  const std::size_t count = values.size();
  std::set<MidValueId> available;
  auto define = [&](MidValueId id) -> std::expected<void, ProgramError> {
    // The insert both tests and records the id, so a second definition fails here. The range test
    // protects every later lookup in the value table.
    if (id.value >= count || !defined.insert(id).second) {
      return std::unexpected(invalid(fmt::format("invalid or multiply defined value {}", support::debug(id))));
    }
    return {};
  };
  for (MidValueId argument : arguments) {
    if (auto ok = define(argument); !ok) return ok;
    available.insert(argument);
  }
  for (const MidOperation& op : region) {
    if (auto site = op.work_site()) {
      // Looked up before the insert because the insert moves the site away, and the error message
      // still needs it.
      if (sites.contains(*site)) {
        return std::unexpected(invalid(fmt::format("ambiguous work site {}", support::debug(*site))));
      }
      sites.insert(std::move(*site));
    }
    auto unavailable = [&](MidValueId id) {
      return invalid(
          fmt::format("operation {} reads unavailable value {}", support::debug(op.source), support::debug(id)));
    };
    // Inputs are checked before the results are defined, so an operation cannot read its own
    // result or that of a later one.
    for (MidValueId input : op.inputs) {
      if (!available.contains(input)) return std::unexpected(unavailable(input));
    }
    const MidRepeat* repeat = op.repeat();
    if (repeat) {
      // Iterated inputs are kept apart from `op.inputs`, yet they too are read from the enclosing
      // region and need the same check.
      for (const auto& list : repeat->iterated_inputs) {
        for (MidValueId input : list) {
          if (!available.contains(input)) return std::unexpected(unavailable(input));
        }
      }
    }
    // Results are defined before a repeat body is walked, so the body cannot reuse their ids, but
    // they become readable only once the operation has passed.
    for (MidValueId result : op.results) {
      if (auto ok = define(result); !ok) return ok;
    }
    // Stays false for a kind that none of the branches below handles, which rejects the operation.
    bool executable = false;
    if (repeat) {
      const MidRegion& body = repeat->body;
      if (auto ok = validate_region(body.arguments, body.operations, body.yields, defined, sites); !ok) return ok;
      executable = repeat_shape_holds(*repeat, op);
    } else if (op.kind.get_if<MidOperationKind::Copy>()) {
      executable = op.inputs.size() == 1 && op.results.size() == 1 &&
                   precision(values, op.inputs[0]) == precision(values, op.results[0]);
    } else if (const auto* compute = op.kind.get_if<Compute>()) {
      executable = std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Product>)
              return executable_product(c, op, values);
            else if constexpr (std::is_same_v<C, Compute::Sum>)
              return executable_sum(c, op, values);
            else
              return executable_kernel(c, op, values);
          },
          compute->value);
    }
    if (!executable) {
      return std::unexpected(invalid(fmt::format("invalid executable operation {}", support::debug(op.source))));
    }
    available.insert(op.results.begin(), op.results.end());
  }
  // A yield may name a region argument directly, without any operation in between, and the same
  // value may be yielded twice.
  for (MidValueId id : region_yields) {
    if (!available.contains(id)) {
      return std::unexpected(invalid(fmt::format("region yields unavailable value {}", support::debug(id))));
    }
  }
  return {};
}

// Nothing is written until both validation and analysis succeed, so a false return leaves the
// previous estimates in place. The reason for the failure is dropped; call `validate` to obtain
// it.
bool MidProgram::refresh_estimates() {
  if (!validate()) return false;
  auto estimate = estimate::mid::analyze(*this, {});
  if (!estimate) return false;
  estimated_cycles = estimate->cycles;
  estimated_exchange_cycles = estimate->exchange_cycles;
  peak_memory = estimate->peaks;
  return true;
}

}  // namespace zaz_ozazoda::mid
