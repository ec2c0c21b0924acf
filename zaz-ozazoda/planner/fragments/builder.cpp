/*
 * Grows one mid-level program by appending to its value and operation tables. An id is the index
 * of its value, so entries are only pushed at the end. Copies, casts and computations all end in
 * emit, which checks the inputs, adds the result values and then appends the operation that
 * produces them. materialize and cast may hand back the id they were given, so a caller has to go
 * on with the returned id and must not assume that an operation was added.
 */
#include "zaz-ozazoda/planner/fragments/builder.h"

#include <algorithm>

#include "support/error.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::planner::fragments {

// Types that are not equal can still match: precision, element order and memory class must agree,
// while the tilings are compared by the distribution they resolve to, not by how their axes are
// written.
bool same_storage(const tensor::TensorType& a, const tensor::TensorType& b) {
  if (a == b) return true;
  return a.format.precision == b.format.precision && a.format.layout.order == b.format.layout.order &&
         a.format.layout.memory_class == b.format.layout.memory_class && tensor::resolved::same_distribution(a, b);
}

// operands_ is fixed here, so operand_count() keeps its meaning while later values join the same
// table.
FragmentBuilder::FragmentBuilder(std::span<const tensor::TensorType> operands) : operands_(operands.size()) {
  for (const auto& operand : operands) {
    const mid::MidValueId id = value(operand);
    program_.inputs.push_back(mid::MidInput{std::string(), id, false});
  }
}

// The reference points into the value table. Adding a value may move that table, so copy the type
// if it is needed after the next append.
const tensor::TensorType& FragmentBuilder::type(mid::MidValueId value) const {
  KORVEL_INVARIANT(value.value < program_.values.size(), "fragment value {} is out of range ({} values)", value.value,
                   program_.values.size());
  return program_.values[value.value].tensor_type;
}

mid::MidValueId FragmentBuilder::value(tensor::TensorType type) {
  // The id is taken before the push, which makes it the index of the new entry. It is stored
  // twice: as the value's own id and as its storage group.
  const mid::MidValueId id(static_cast<std::uint32_t>(program_.values.size()));
  program_.values.push_back(mid::MidValue{std::move(type), tensor::OwnerMap{}, id, graph::ValueId(0), id});
  return id;
}

std::vector<mid::MidValueId> FragmentBuilder::emit(mid::LocalSite site, std::vector<mid::MidValueId> inputs,
                                                   std::vector<tensor::TensorType> results,
                                                   mid::MidOperationKind kind) {
  // Called only for the range check. It has to run before the results are added, or an input that
  // names one of this operation's own results would pass.
  for (const auto input : inputs) type(input);  // every input names a value of this builder
  std::vector<mid::MidValueId> ids;
  ids.reserve(results.size());
  for (auto& r : results) ids.push_back(value(std::move(r)));
  mid::MidOperation op;
  op.site = std::move(site);
  op.inputs = std::move(inputs);
  op.results = ids;
  op.kind = std::move(kind);
  program_.operations.push_back(std::move(op));
  return ids;
}

mid::MidValueId FragmentBuilder::materialize(mid::LocalSite site, mid::MidValueId value,
                                             const tensor::TensorType& target, std::vector<std::uint32_t> offsets) {
  // Empty offsets and all-zero offsets both count as not moved. Offsets {0, 64} force a copy even
  // when the types are equal, because the elements read are different ones.
  const bool moved = std::any_of(offsets.begin(), offsets.end(), [](std::uint32_t o) { return o != 0; });
  if (!moved && same_storage(type(value), target)) return value;
  mid::MidOperationKind::Copy copy;
  copy.mapping = mid::CoordinateMapping{std::move(offsets), std::nullopt};
  copy.reuse_local = true;
  return emit(std::move(site), {value}, {target}, std::move(copy)).front();
}

// Same decision as the other form, but the caller chooses whether the copy may reuse local data.
mid::MidValueId FragmentBuilder::materialize(std::string_view role, mid::MidValueId value,
                                             const tensor::TensorType& target, std::vector<std::uint32_t> offsets,
                                             bool reuse_local) {
  const bool moved = std::any_of(offsets.begin(), offsets.end(), [](std::uint32_t o) { return o != 0; });
  if (!moved && same_storage(type(value), target)) return value;
  mid::MidOperationKind::Copy copy;
  copy.mapping = mid::CoordinateMapping{std::move(offsets), std::nullopt};
  copy.reuse_local = reuse_local;
  return emit(mid::LocalSite::from(role), {value}, {target}, std::move(copy)).front();
}

mid::MidValueId FragmentBuilder::cast(mid::LocalSite site, mid::MidValueId value, tensor::Precision precision) {
  const tensor::TensorType& from = type(value);
  if (from.format.precision == precision) return value;
  // Shape and layout stay those of the source and only the precision changes, so one elementwise
  // operand is enough.
  tensor::TensorType result = from;
  result.format.precision = precision;
  const kernel::TileKernelSpec spec = kernel::TileKernelSpec::Cast{from.format.precision, precision};
  return kernel(std::move(site), {value}, std::move(result), spec, std::nullopt,
                {mid::OperandIndexing(mid::OperandIndexing::Elementwise{0})});
}

mid::MidValueId FragmentBuilder::kernel(mid::LocalSite site, std::vector<mid::MidValueId> inputs,
                                        tensor::TensorType result, kernel::TileKernelSpec spec,
                                        std::optional<mid::MidValueId> alias,
                                        std::vector<mid::OperandIndexing> operands) {
  // The alias list starts empty because compute fills it in when an alias is given.
  return compute(std::move(site), std::move(inputs), std::move(result), alias,
                 mid::Compute::Kernel{std::move(spec), std::move(operands), {}})
      .front();
}

std::vector<mid::MidValueId> FragmentBuilder::compute(mid::LocalSite site, std::vector<mid::MidValueId> inputs,
                                                      tensor::TensorType result, std::optional<mid::MidValueId> alias,
                                                      mid::Compute computation) {
  if (alias) {
    // The pair joins result 0 to the position the alias is about to take, so it is built before
    // the push below. With two inputs it is {0, 2}, and the alias then becomes input 2.
    const mid::OutputAlias pair{0, inputs.size()};
    if (auto* k = std::get_if<mid::Compute::Kernel>(&computation.value)) {
      k->output_aliases.push_back(pair);
    } else if (auto* p = std::get_if<mid::Product>(&computation.value)) {
      p->output_aliases.push_back(pair);
    } else {
      // Only kernels and products carry an alias list, so passing an alias with a sum trips this
      // invariant.
      KORVEL_INVARIANT(false, "sum output ownership is independent");
    }
    inputs.push_back(*alias);
  }
  return emit(std::move(site), std::move(inputs), {std::move(result)}, mid::MidOperationKind(std::move(computation)));
}

}  // namespace zaz_ozazoda::planner::fragments
