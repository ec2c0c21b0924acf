/*
 * Builds mid-level programs in memory, one value and one operation at a time, so that tests can
 * price them. Layout helpers feed a Spec, a ProgramFixture turns each shape and Spec into a
 * numbered value, and the free functions wrap those numbers into operations. Values come first,
 * because operations refer to them by id. An operation joins the program when it is passed to add,
 * or when it sits in the body of a repeat that is added.
 */
#pragma once
// Small mid-level programs for the program estimates, built value by value.
#include <cstdint>
#include <utility>
#include <vector>

#include "zaz-ozazoda/mid/program.h"

namespace estimate_fixture {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::tensor;
using zaz_ozazoda::kernel::TileKernelSpec;
using Dims = std::vector<std::uint32_t>;

inline AxisTiling split(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block = 1) {
  return AxisTiling{.axis = TensorAxis::from_start(axis), .partitions = partitions, .block_size = block};
}

inline Layout on_one_tile(MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return Layout{ElementOrder::row_major(), TensorTiling{1, 1, {}}, memory_class};
}

inline Layout tiled(std::uint16_t tiles, std::vector<AxisTiling> axes,
                    MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return Layout{ElementOrder::row_major(), TensorTiling{tiles, 1, std::move(axes)}, memory_class};
}

// The identity owner map rotated so that logical tile 0 lands on `tile`.
inline OwnerMap at(std::uint16_t tile) { return OwnerMap(tile, nullptr); }

struct Spec {
  Layout layout = on_one_tile();
  Precision precision = Precision::f16();
  OwnerMap owners = {};
};

struct ProgramFixture {
  MidProgram program;

  explicit ProgramFixture(std::uint16_t tiles) { program.tile_count = tiles; }

  MidValueId value(Dims dims, Spec spec = {}) {
    // The id is the index the new value is about to take, so it must be read before the push: the
    // first value gets 0, the second 1.
    const MidValueId id(static_cast<std::uint32_t>(program.values.size()));
    program.values.push_back(MidValue{TensorType{TensorShape{std::move(dims)}, TensorFormat{spec.precision, spec.layout}},
                                      std::move(spec.owners), id, {}, id});
    return id;
  }

  MidValueId input(Dims dims, Spec spec = {}, bool parameter = false) {
    const MidValueId id = value(std::move(dims), std::move(spec));
    program.inputs.push_back(MidInput{{}, id, parameter});
    return id;
  }

  // A later add may reallocate the stored operations, so use the returned reference before adding
  // another.
  MidOperation& add(MidOperation operation) { return program.operations.emplace_back(std::move(operation)); }
};

inline MidOperation operation(std::vector<MidValueId> inputs, std::vector<MidValueId> results, MidOperationKind kind,
                              std::optional<std::uint32_t> source = std::nullopt) {
  MidOperation op;
  if (source) op.source = zaz_ozazoda::graph::OperationId(*source);
  op.inputs = std::move(inputs);
  op.results = std::move(results);
  op.kind = std::move(kind);
  return op;
}

inline MidOperation copy(MidValueId from, MidValueId to) { return operation({from}, {to}, MidOperationKind::Copy{}); }

// An elementwise GeLU, in place when `in_place`.
inline MidOperation gelu(MidValueId from, MidValueId to, bool in_place = false) {
  std::vector<OutputAlias> aliases;
  // Both indexes are 0 because the operation has one input and one result.
  if (in_place) aliases.push_back({0, 0});
  return operation({from}, {to},
                   Compute{Compute::Kernel{TileKernelSpec::Gelu{}, {OperandIndexing::Elementwise{0}}, aliases}});
}

inline MidOperation repeat(std::uint32_t count, std::vector<MidOperation> body) {
  MidRepeat r;
  r.count = count;
  r.body.operations = std::move(body);
  // The repeat itself names no inputs or results; the operations in its body carry their own value
  // ids.
  return operation({}, {}, std::move(r));
}

}  // namespace estimate_fixture
