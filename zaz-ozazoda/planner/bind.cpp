/*
 * Turns a chosen operator plan into values and operations appended to a program under
 * construction. Emission resolves the graph inputs to current values, converts each one through
 * ensure_format, asks the fragment cache for the plan's fragment using the converted types, and
 * splices it in behind a new result value. The value list, the operation list and the bindings are
 * shared by successive emissions, so later operands can reuse conversions already in the operation
 * list. Operations are searched from newest to oldest, so the list must stay in emission order. A
 * separate check estimates whether a plan's shards fit the memory of one tile.
 */
#include "zaz-ozazoda/planner/bind.h"

#include <algorithm>
#include <array>
#include <variant>

#include "support/arith.h"
#include "support/error.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"
#include "zaz-ozazoda/mid/cast_order.h"
#include "zaz-ozazoda/mid/fragment.h"
#include "zaz-ozazoda/planner/cache.h"

namespace zaz_ozazoda::planner::bind {

using mid::MidOperation;
using mid::MidValue;
using mid::MidValueId;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::TensorFormat;

// The reference points into the vector, so a later append may invalidate it; copy what is needed
// before adding values.
const MidValue& ValueBuilder::value(MidValueId id) const {
  KORVEL_INVARIANT(id.value < values.size(), "value id outside the value list");
  return values[id.value];
}

MidValueId ValueBuilder::derived_value(MidValueId source, tensor::TensorType type) {
  const MidValue& from = value(source);
  // The new value is built completely, with the current list size as its id, before the append
  // that may move the element `from` refers to.
  MidValue derived{std::move(type), from.owners, MidValueId(static_cast<std::uint32_t>(values.size())), from.origin,
                   from.storage_group};
  const MidValueId id = derived.id;
  values.push_back(std::move(derived));
  if (parameters.contains(source)) parameters.insert(id);
  return id;
}

bool ValueBuilder::retarget_automatic_input(MidValueId id, tensor::Layout layout) {
  // Called only for its bounds check, which covers the unchecked index below.
  value(id);
  // Erasing both tests and clears the open state, so the first requirement decides the layout and
  // later ones get false.
  if (automatic.erase(id) == 0) return false;
  values[id.value].tensor_type.format.layout = std::move(layout);
  return true;
}

namespace detail {
namespace {

// Indexed by step, so the order must match the targets array in ensure_format. A lone layout
// change is therefore named "output.copy", even when nothing ran before it.
constexpr std::array<std::string_view, 3> kStepNames{"input.copy", "cast", "output.copy"};

bool is_fp8(const Precision& p) { return p.kind() == Precision::Kind::F8F143; }

mid::CopyPolicy copy_policy(const ElementOrder& from, const ElementOrder& to) {
  return from == to ? mid::CopyPolicy::DirectRetile : mid::CopyPolicy::StageLogicalThenTransform;
}

// True when an operation writes its result over `value`'s storage.
bool overwrites(const MidOperation& operation, MidValueId value) {
  const auto* compute = operation.kind.get_if<mid::Compute>();
  if (compute == nullptr) return false;
  const std::vector<mid::OutputAlias>* aliases = nullptr;
  if (const auto* kernel = std::get_if<mid::Compute::Kernel>(&compute->value)) {
    aliases = &kernel->output_aliases;
  } else if (const auto* product = std::get_if<mid::Product>(&compute->value)) {
    aliases = &product->output_aliases;
  }
  if (aliases == nullptr) return false;
  return std::ranges::any_of(*aliases, [&](const mid::OutputAlias& alias) {
    // An alias names an input by position; a position beyond the inputs counts as no match.
    return alias.input < operation.inputs.size() && operation.inputs[alias.input] == value;
  });
}

// A cast, or with `copies` a plain copy, an earlier binding of the same value
// made to the same format, so operands several operations read alike are
// converted once. One whose result a later operation writes over is not
// shared.
std::optional<MidValueId> shared_conversion(const std::vector<MidOperation>& operations, MidValueId current,
                                            const TensorFormat& target, bool copies, const ValueBuilder& builder) {
  // Walks back from the newest operation, so the most recent matching conversion decides.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if (it->inputs.size() != 1 || it->inputs.front() != current || it->results.size() != 1) continue;
    if (const auto* compute = it->kind.get_if<mid::Compute>()) {
      const auto* kernel = std::get_if<mid::Compute::Kernel>(&compute->value);
      if (kernel == nullptr || !kernel->kernel.is<kernel::TileKernelSpec::Cast>()) continue;
      if (kernel->operands.size() != 1 || !kernel->output_aliases.empty()) continue;
      const auto* elementwise = std::get_if<mid::OperandIndexing::Elementwise>(&kernel->operands.front().value);
      if (elementwise == nullptr || elementwise->result != 0) continue;
    } else if (const auto* copy = it->kind.get_if<mid::MidOperationKind::Copy>()) {
      // Accepts the form of copy that ensure_format emits: default mapping, no local reuse, an
      // explicit policy and automatic packing. The `copies` flag does not restrict casts.
      if (!copies || copy->mapping != mid::CoordinateMapping{} || copy->reuse_local ||
          copy->policy == mid::CopyPolicy::Automatic ||
          copy->packing != mid::PackingPolicy::Automatic) {
        continue;
      }
    } else {
      continue;
    }
    const MidValueId converted = it->results.front();
    if (builder.value(converted).tensor_type.format != target) continue;
    // The range from rbegin up to `it` holds just the operations emitted after the match.
    const bool overwritten = std::any_of(operations.rbegin(), it, [&](const MidOperation& later) {
      return overwrites(later, converted);
    });
    // Ends the search without trying an older match; the caller then emits a fresh conversion.
    if (overwritten) return std::nullopt;
    return converted;
  }
  return std::nullopt;
}

}  // namespace

// Walks the value through up to three target formats, skipping those it already has. For example,
// an F8F143 value in AMP order required as F16 in AMP order is copied to row-major, cast there,
// and copied back to AMP order.
MidValueId ensure_format(MidValueId value, TensorFormat required, plan::OperandMaterialization materialization,
                         graph::OperationId source, mid::LocalSite site, const Pricing& pricing,
                         ValueBuilder& builder, std::vector<MidOperation>& operations) {
  const Precision from = builder.value(value).tensor_type.format.precision;
  const Precision& to = required.precision;
  const bool fp8_involved = from != to && (is_fp8(from) || is_fp8(to));
  const bool f16_to_fp8 = from.kind() == Precision::Kind::F16 && is_fp8(to);

  tensor::Layout provisional = required.layout;
  // Casts to or from F8F143 run in row-major order, except F16 to F8F143, which may start from the
  // required order.
  if (fp8_involved && !f16_to_fp8) provisional.order = ElementOrder::row_major();

  // The retarget comes first in the condition so that an automatic input takes the layout even
  // when its precision differs. With equal precisions, provisional is the required layout and
  // nothing is left to convert; otherwise the cast still follows.
  if (builder.retarget_automatic_input(value, provisional) && from == to) return value;

  // For an AMP-left target, the cast may read either the required order or row-major. Each choice
  // is priced as the copy from the present layout plus the cast. If AMP costs 900 + 100 and
  // row-major 0 + 1,000, the tie keeps AMP, because only a strictly cheaper row-major wins.
  if (f16_to_fp8 && required.layout.order == ElementOrder::amp(tensor::AmpOrder::Left)) {
    tensor::Layout row_major = required.layout;
    row_major.order = ElementOrder::row_major();
    const tensor::TensorType& type = builder.value(value).tensor_type;
    const tensor::TensorType f16{type.shape, TensorFormat{Precision::f16(), row_major}};
    if (mid::cast_order::producer_layout(f16, required).has_value()) {
      auto cost = [&](const tensor::Layout& layout) {
        const auto copy = pricing.rearrangement_cost(type.shape, from, copy_policy(type.format.layout.order, layout.order),
                                                     type.format.layout, layout);
        const tensor::TensorType cast_input{type.shape, TensorFormat{from, layout}};
        return support::sat_add(copy.cycles, pricing.cast_format_cycles(cast_input, required));
      };
      if (cost(row_major) < cost(provisional)) provisional = std::move(row_major);
    }
  }

  // Without F8F143 the cast keeps the layout the value has now, so the first target is already met
  // and any layout change comes after the cast.
  const tensor::Layout cast_layout = fp8_involved ? provisional : builder.value(value).tensor_type.format.layout;
  // An F16 to F8F143 cast goes straight to the required format, layout included, which leaves the
  // third step nothing to do. When the precisions are equal, only the third target can differ from
  // the current format.
  const std::array<TensorFormat, 3> targets{TensorFormat{from, cast_layout},
                                            f16_to_fp8 ? required : TensorFormat{to, cast_layout}, required};

  MidValueId current = value;
  for (std::size_t step = 0; step < targets.size(); ++step) {
    const TensorFormat& target = targets[step];
    const tensor::TensorType current_type = builder.value(current).tensor_type;
    if (current_type.format == target) continue;
    if (materialization == plan::OperandMaterialization::DispatchSlices) {
      // For dispatch slices, a layout step is dropped once no remaining target changes precision.
      // A copy that prepares a cast is still emitted, while one after the cast is not, so the
      // returned value may keep a layout other than the required one.
      bool precision_settled = true;
      for (std::size_t later = step; later < targets.size(); ++later) {
        precision_settled = precision_settled && targets[later].precision == current_type.format.precision;
      }
      if (precision_settled) continue;
    }
    // A low-precision binding keeps a copy of its own: where its cast runs
    // is chosen per binding.
    if (auto shared = shared_conversion(operations, current, target, !fp8_involved, builder)) {
      current = *shared;
      continue;
    }

    MidOperation operation;
    operation.source = source;
    operation.site = site.child(kStepNames[step]);
    operation.inputs = {current};
    if (target.precision != current_type.format.precision) {
      operation.estimated_cycles = pricing.cast_format_cycles(current_type, target);
      // One elementwise operand and no output aliases: shared_conversion looks for exactly this
      // shape, so changing it here would stop later bindings from reusing the cast.
      operation.kind = mid::Compute{mid::Compute::Kernel{
          kernel::TileKernelSpec::Cast{current_type.format.precision, target.precision},
          {mid::OperandIndexing::Elementwise{0}},
          {}}};
    } else {
      const auto policy = copy_policy(current_type.format.layout.order, target.layout.order);
      const auto cost = pricing.rearrangement_cost(current_type.shape, target.precision, policy,
                                                   current_type.format.layout, target.layout);
      operation.estimated_cycles = cost.cycles;
      operation.estimated_exchange_cycles = cost.exchange_cycles;
      operation.kind = mid::MidOperationKind::Copy{mid::CoordinateMapping{}, false, policy, mid::PackingPolicy::Automatic};
    }
    current = builder.derived_value(current, tensor::TensorType{current_type.shape, target});
    operation.results = {current};
    operations.push_back(std::move(operation));
  }
  return current;
}

std::expected<void, error::LoweringError> emit_selected(const graph::Operation& operation,
                                                        tensor::TensorShape result_shape,
                                                        const plan::OperatorPlan& plan, const Pricing& pricing,
                                                        cache::FragmentCache& fragments, std::uint16_t tile_count,
                                                        Bindings& bindings, ValueBuilder& builder,
                                                        std::vector<MidOperation>& operations) {
  KORVEL_INVARIANT(!operation.results.empty(), "an emitted operation has a result");
  std::vector<MidValueId> operands;
  operands.reserve(operation.inputs.size());
  // All inputs are resolved before anything is appended, so an unknown value leaves the program
  // untouched.
  for (graph::ValueId input : operation.inputs) {
    auto bound = bindings.find(input);
    if (bound == bindings.end()) return std::unexpected(error::LoweringError::UnknownValue{input});
    operands.push_back(bound->second);
  }

  const auto& requirements = plan.requirements.inputs;
  std::vector<MidValueId> arguments;
  std::vector<tensor::TensorType> argument_types;
  // Operands beyond the plan's requirements are neither converted nor passed to the fragment:
  // three operands with two requirements give two arguments. If one automatic value appears twice,
  // the first occurrence fixes its layout and the second is converted from there if it needs
  // another.
  for (std::size_t i = 0; i < operands.size() && i < requirements.size(); ++i) {
    const MidValueId argument =
        ensure_format(operands[i], requirements[i].format, requirements[i].materialization, operation.id,
                      mid::LocalSite::from("input").at(static_cast<std::uint32_t>(i)), pricing, builder, operations);
    arguments.push_back(argument);
    argument_types.push_back(builder.value(argument).tensor_type);
  }

  tensor::TensorType result_type{std::move(result_shape), plan.requirements.output.format};
  // The lookup uses the types after conversion, which under DispatchSlices can differ in layout
  // from the required formats.
  const fragments::Fragment fragment = fragments.get(plan, argument_types, result_type);
  // Conversions made above are already in the lists when this error is returned; the bindings are
  // unchanged.
  if (!fragment) return std::unexpected(error::LoweringError::InvalidImplementation{});

  // Taken after the conversions, which append values too, so that the id equals the index of the
  // push below. The result starts a storage group of its own.
  const MidValueId result(static_cast<std::uint32_t>(builder.values.size()));
  builder.values.push_back(MidValue{std::move(result_type), tensor::OwnerMap{}, result, operation.results.front(), result});

  const bool view = std::holds_alternative<tensor::AxisFactorView>(operation.kind) ||
                    std::holds_alternative<graph::AxisSlice>(operation.kind);
  // A view or slice of a parameter still counts as a parameter; results of other operations do
  // not.
  if (view) {
    for (MidValueId operand : operands) {
      if (builder.parameters.contains(operand)) {
        builder.parameters.insert(result);
        break;
      }
    }
  }

  if (!mid::fragment::append_fragment(*fragment, arguments, result, tensor::OwnerMap{}, operation.id, tile_count,
                                      builder.values, operations)) {
    return std::unexpected(error::LoweringError::InvalidImplementation{});
  }
  // Bound last, so a failed splice leaves any earlier binding in place.
  bindings.insert_or_assign(operation.results.front(), result);
  return {};
}

}  // namespace detail
namespace {
constexpr std::uint64_t kInterleavedBound = 424'880;
constexpr std::uint64_t kTileBudgetCap = 586'960;
}  // namespace

bool plan_fits_operator_memory(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                               const tensor::TensorType& result, const compile::config::PipelineConfig& config) {
  auto [types, output] = plan.tensor_types(operands, result);
  // The result joins the operands, so it competes with them for the largest shard of its memory
  // class.
  types.push_back(std::move(output));
  std::uint64_t interleaved = 0;
  std::uint64_t standard = 0;
  for (const auto& t : types) {
    const std::uint64_t bytes = estimate::tensor::maximum_shard_bytes(t);
    // Keeps one maximum per memory class rather than a sum. Standard shards of 200,000 and 150,000
    // bytes with an interleaved one of 300,000 count as 500,000; a reservation of 50,000 gives
    // 550,000, which fits the 586,960 cap, while one of 100,000 does not.
    auto& largest = t.format.layout.memory_class == tensor::MemoryClass::Ipu21Interleaved ? interleaved : standard;
    largest = std::max(largest, bytes);
  }
  // Applies whatever the configured budget is, since interleaved shards have a bound of their own.
  if (interleaved > kInterleavedBound) return false;
  // The configuration can lower the budget but not raise it above the cap.
  const std::uint64_t budget = std::min(config.tile_memory_budget_bytes, kTileBudgetCap);
  return support::sat_add(support::sat_add(interleaved, standard), config.standard_memory_reservation_bytes) <= budget;
}

}  // namespace zaz_ozazoda::planner::bind
