#pragma once
// A whole program for the expansion on 1,472 tiles: a retile of a value
// spread one row per tile, a gather feeding a blocked product, a sum of
// partials and a repeat, each its own graph operation.
#include <vector>

#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::low::expand::testing {

inline mid::MidProgram whole_program() {
  using mid::MidValueId;
  using tensor::TensorAxis;
  mid::testing::ProgramFixture f(1472);
  std::vector<mid::MidOperation>& ops = f.program.operations;
  const auto sourced = [](mid::MidOperation op, std::uint32_t source) {
    op.source = graph::OperationId(source);
    return op;
  };

  // One row per tile, retiled to two rows per tile.
  const MidValueId x = f.input({1472, 64}, {.tiles = 1472});
  const MidValueId y = f.value({1472, 64}, {.tiles = 736});
  ops.push_back(sourced(mid::testing::copy_op(x, y), 1));

  // Operands gathered onto one tile, then multiplied in inner blocks of 64.
  const MidValueId left_in = f.input({256, 4}, {.tiles = 8});
  const MidValueId right_in = f.input({256, 8}, {.tiles = 16});
  const MidValueId left = f.value({256, 4});
  const MidValueId right = f.value({256, 8});
  const MidValueId product = f.value({4, 8});
  ops.push_back(sourced(mid::testing::copy_op(left_in, left), 2));
  ops.push_back(sourced(mid::testing::copy_op(right_in, right), 2));
  mid::Product p;
  p.inner_block = 64;
  p.output_columns = 8;
  p.axes = {TensorAxis::from_start(0), TensorAxis::from_start(0), TensorAxis::from_end(1), std::nullopt,
            std::nullopt};
  ops.push_back(sourced(mid::testing::operation(mid::Compute(p), {left, right}, {product}), 3));

  // Eight partials of a [16, 32] result, summed two at a time.
  const MidValueId partials = f.input({8, 16, 32}, {.tiles = 8});
  const MidValueId sum = f.value({16, 32});
  ops.push_back(sourced(mid::testing::operation(mid::Compute(mid::Compute::Sum{0, *mid::ReductionStaging::batched(2)}),
                                                {partials}, {sum}),
                        4));

  // A repeat carrying a value unchanged over three iterations of a sequence.
  const MidValueId carried_in = f.input({4, 4}, {.tiles = 2});
  const MidValueId argument = f.value({4, 4}, {.tiles = 2});
  const MidValueId carried_out = f.value({4, 4}, {.tiles = 2});
  const MidValueId element = f.value({4, 4}, {.tiles = 2});
  std::vector<MidValueId> sequence;
  for (int i = 0; i < 3; ++i) sequence.push_back(f.input({4, 4}, {.tiles = 2}));
  mid::MidRegion body;
  body.arguments = {argument, element};
  body.yields = {argument};
  ops.push_back(sourced(mid::testing::repeat(3, 1, 0, {sequence}, body, {carried_in}, {carried_out}), 5));

  f.program.yields = {y, product, sum, carried_out};
  return f.program;
}

}  // namespace zaz_ozazoda::low::expand::testing
