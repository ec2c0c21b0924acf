#pragma once
// Kernel runs over freshly made shards, for the kernel tests.
#include <cstdint>
#include <memory>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::testing {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::Precision;

// One axis of an operand view: logical and stored width, starting at `start`.
struct Axis {
  std::uint32_t logical;
  std::uint32_t physical;
  std::uint32_t start = 0;
};

// An operand whose view covers its whole shard.
struct Operand {
  Precision precision = Precision::f16();
  ElementOrder order = ElementOrder::row_major();
  std::vector<Axis> axes;
};

inline Operand f16(std::vector<Axis> axes, ElementOrder order = ElementOrder::row_major()) {
  return {Precision::f16(), order, std::move(axes)};
}
inline Operand dense(Precision precision, ElementOrder order, const std::vector<std::uint32_t>& widths) {
  Operand o{precision, order, {}};
  for (auto w : widths) o.axes.push_back({w, w});
  return o;
}
inline Operand f16_dense(const std::vector<std::uint32_t>& widths) {
  return dense(Precision::f16(), ElementOrder::row_major(), widths);
}

// The shards of one run and the run over them.
struct RunFixture {
  std::vector<low::BlockValue> values;
  KernelRun run;

  RunFixture(TileKernelSpec spec, const std::vector<Operand>& inputs, const std::vector<Operand>& outputs) {
    for (const Operand& o : inputs) run.inputs.push_back(add(o));
    for (const Operand& o : outputs) run.outputs.push_back(add(o));
    run.metadata = std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
        KernelRequirements::make(spec, run.inputs, run.outputs, values), std::move(spec), {}});
  }

 private:
  low::ShardView add(const Operand& o) {
    low::BlockValue v;
    v.id = low::BlockValueId(static_cast<std::uint32_t>(values.size()));
    v.tensor_type.format.precision = o.precision;
    v.tensor_type.format.layout.order = o.order;
    for (std::size_t i = 0; i < o.axes.size(); ++i) {
      const Axis& a = o.axes[i];
      v.tensor_type.shape.dims.push_back(a.start + a.logical);
      v.extents.push_back({static_cast<std::uint16_t>(i), a.start, a.start + a.logical, a.start + a.physical});
    }
    v.definition = low::ShardDefinition::value(mid::MidValueId(0));
    values.push_back(v);
    return {v.id, v.extents};
  }
};

}  // namespace zaz_ozazoda::kernel::testing
