/*
 * Builds small mid-level programs in memory. A shape and a ValueSpec become a tensor type,
 * ProgramFixture appends values of that type to its program's table and returns their ids, and the
 * free functions wrap those ids into operations. The operations are not attached to the program: a
 * test puts them into program.operations or a list of its own and sets the yields itself. Nothing
 * here validates the result, so a test can also build a deliberately broken program.
 */
#pragma once
// Small programs for the mid-level tests: values by shape and precision,
// and the operations the rewrites and checks look at.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid::testing {

using Dims = std::vector<std::uint32_t>;
using tensor::Precision;

struct ValueSpec {
  Precision precision = Precision::f16();
  std::uint16_t tiles = 1;  // split along axis 0 when more than one
  tensor::ElementOrder order;
  tensor::OwnerMap owners;
  std::uint16_t replicas = 1;
};

inline tensor::TensorType tensor_type(Dims dims, const ValueSpec& spec = {}) {
  tensor::TensorTiling tiling{spec.tiles, spec.replicas, {}};
  // Replicas divide the tile count before the axis is cut: tiles = 4 with replicas = 2 gives 2
  // partitions. When the quotient is 1 no axis is listed and the tensor stays uncut. The replica
  // count must not be zero.
  if (spec.tiles / spec.replicas > 1) {
    tiling.axes.push_back(tensor::AxisTiling{.axis = tensor::TensorAxis::from_start(0),
                                             .partitions = static_cast<std::uint16_t>(spec.tiles / spec.replicas)});
  }
  return tensor::TensorType{tensor::TensorShape{std::move(dims)},
                            tensor::TensorFormat{spec.precision, tensor::Layout{spec.order, std::move(tiling)}}};
}

// A program under construction; every value is its own storage group.
struct ProgramFixture {
  MidProgram program;

  explicit ProgramFixture(std::uint16_t tile_count = 64) { program.tile_count = tile_count; }

  MidValueId value(Dims dims, const ValueSpec& spec = {}) {
    // The id is the index the new entry is about to get, and operator[] relies on that. Origins
    // start at 100, so value 2 has origin 102 and a mix-up of the two id kinds shows up in
    // comparisons.
    const MidValueId id(static_cast<std::uint32_t>(program.values.size()));
    program.values.push_back(
        MidValue{tensor_type(std::move(dims), spec), spec.owners, id, graph::ValueId(100 + id.value), id});
    return id;
  }
  MidValueId input(Dims dims, const ValueSpec& spec = {}) {
    const MidValueId id = value(std::move(dims), spec);
    program.inputs.push_back(MidInput{"in" + std::to_string(id.value), id, false});
    return id;
  }
  // The reference points into a vector, so a later call to value() or input() may invalidate it.
  MidValue& operator[](MidValueId id) { return program.values[id.value]; }
};

inline MidOperation operation(MidOperationKind kind, std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                              std::optional<std::uint32_t> source = std::nullopt,
                              std::optional<LocalSite> site = std::nullopt) {
  MidOperation op;
  if (source) op.source = graph::OperationId(*source);
  op.site = std::move(site);
  op.inputs = std::move(inputs);
  op.results = std::move(results);
  op.kind = std::move(kind);
  return op;
}

inline MidOperation copy_op(MidValueId from, MidValueId to, CoordinateMapping mapping = {},
                            CopyPolicy policy = CopyPolicy::Automatic,
                            PackingPolicy packing = PackingPolicy::Automatic) {
  return operation(MidOperationKind::Copy{std::move(mapping), false, policy, packing}, {from}, {to});
}

inline MidOperation kernel(kernel::TileKernelSpec spec, std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                           std::vector<OperandIndexing> operands = {}, std::vector<OutputAlias> aliases = {}) {
  return operation(Compute(Compute::Kernel{std::move(spec), std::move(operands), std::move(aliases)}),
                   std::move(inputs), std::move(results));
}

inline MidOperation cast(MidValueId from, MidValueId to, Precision from_precision, Precision to_precision) {
  // The precisions go into the kernel only and are not compared with the types of the two values;
  // the caller keeps them in step.
  return kernel(kernel::TileKernelSpec::Cast{from_precision, to_precision}, {from}, {to},
                {OperandIndexing::Elementwise{0}});
}

// Inputs list the carried values first and the invariant ones after them; iterated values are
// passed separately. Body arguments follow the same order, with the iterated ones last.
inline MidOperation repeat(std::uint32_t count, std::size_t carried, std::size_t invariant,
                           std::vector<std::vector<MidValueId>> iterated, MidRegion body,
                           std::vector<MidValueId> inputs, std::vector<MidValueId> results) {
  return operation(MidRepeat{count, carried, invariant, std::move(iterated), std::move(body)}, std::move(inputs),
                   std::move(results));
}

// The operation's copy kind; the test fails loudly when it is something else.
inline const MidOperationKind::Copy& copy_of(const MidOperation& op) {
  const auto* c = op.kind.get_if<MidOperationKind::Copy>();
  KORVEL_INVARIANT(c != nullptr, "expected a copy operation");
  return *c;
}

}  // namespace zaz_ozazoda::mid::testing
