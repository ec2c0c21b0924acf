/*
 * Checks how a FragmentBuilder grows a program from its operand types. A request either hands back
 * a value that already fits or appends one operation with a fresh result value, and the tests read
 * the outcome through program(). Ids and operation indices therefore depend on the calls made
 * earlier in the same test, so inserting a call shifts the numbers expected after it.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/planner/fragments/builder.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::fragments {
namespace {

using mid::MidValueId;
using testing::row_major;
using testing::type;
using tensor::Precision;

const mid::MidOperationKind::Copy& copy_of(const mid::MidOperation& op) {
  const auto* copy = op.kind.get_if<mid::MidOperationKind::Copy>();
  EXPECT_NE(copy, nullptr);
  return *copy;
}

TEST(FragmentBuilder, StartsWithOneValueAndInputPerOperand) {
  const std::vector operands{type({8, 64}, Precision::f16(), row_major(4)), type({64}, Precision::f32(), row_major(1))};
  FragmentBuilder b(operands);
  const auto& p = b.program();
  ASSERT_EQ(p.values.size(), 2u);
  ASSERT_EQ(p.inputs.size(), 2u);
  // Operand i becomes value i and is its own storage group, so no two operands start out sharing
  // memory.
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(p.values[i].tensor_type, operands[i]);
    EXPECT_EQ(p.values[i].id, MidValueId(i));
    EXPECT_EQ(p.values[i].storage_group, MidValueId(i));
    EXPECT_EQ(p.inputs[i].value, MidValueId(i));
    EXPECT_EQ(p.inputs[i].name, "");
  }
  EXPECT_TRUE(p.operations.empty());
  // The operands lie on 4 tiles and 1 tile, yet the count is still 0: constructing the builder
  // does not derive it.
  EXPECT_EQ(p.tile_count, 0);
}

TEST(FragmentBuilder, MaterializeReusesWhatDoesNotMove) {
  const auto t = type({8, 64}, Precision::f16(), row_major(4));
  FragmentBuilder b(std::vector{t});
  EXPECT_EQ(b.materialize(mid::LocalSite::from("same"), MidValueId(0), t), MidValueId(0));

  // An explicit stride equal to the derived one keeps every element in place.
  auto strided = t;
  strided.format.layout.tiling.axes[0].tile_stride = 1;
  // Offsets of {0, 0} count as no shift, and passing false for local reuse does not force a copy
  // when nothing moves.
  EXPECT_EQ(b.materialize("equivalent", MidValueId(0), strided, {0, 0}, false), MidValueId(0));
  EXPECT_TRUE(b.program().operations.empty());

  // A nonzero offset always copies, even into the value's own type.
  const auto shifted = b.materialize(mid::LocalSite::from("shifted").at(3), MidValueId(0), t, {0, 8});
  EXPECT_EQ(shifted, MidValueId(1));  // value ids are dense
  ASSERT_EQ(b.program().operations.size(), 1u);
  const auto& op = b.program().operations[0];
  EXPECT_EQ(op.site, mid::LocalSite::from("shifted").at(3));
  EXPECT_EQ(op.inputs, std::vector{MidValueId(0)});
  EXPECT_EQ(op.results, std::vector{MidValueId(1)});
  EXPECT_EQ(copy_of(op).mapping.offsets, (std::vector<std::uint32_t>{0, 8}));
  // The call above gives no reuse flag, and the copy then allows local reuse. The interleaved copy
  // below passes false and gets false.
  EXPECT_TRUE(copy_of(op).reuse_local);
  EXPECT_EQ(copy_of(op).policy, mid::CopyPolicy::Automatic);
  EXPECT_FALSE(op.source.has_value());

  // Only the memory class differs: the elements move to other memory.
  auto interleaved = t;
  interleaved.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  // The two calls that returned value 0 used up no id, so this second copy gets id 2.
  EXPECT_EQ(b.materialize("interleaved", MidValueId(0), interleaved, {}, false), MidValueId(2));
  EXPECT_FALSE(copy_of(b.program().operations[1]).reuse_local);
  EXPECT_EQ(b.program().operations[1].site, mid::LocalSite::from("interleaved"));
}

TEST(FragmentBuilder, CastAppendsOnlyForAnotherPrecision) {
  const auto t = type({8, 64}, Precision::f8f143(1), row_major(4));
  FragmentBuilder b(std::vector{t});
  EXPECT_EQ(b.cast(mid::LocalSite::from("cast"), MidValueId(0), Precision::f8f143(1)), MidValueId(0));
  // The number given to f8f143 is part of the precision: going from 1 to 2 needs a cast, while
  // asking for 1 again returned the operand itself.
  const auto cast = b.cast(mid::LocalSite::from("cast"), MidValueId(0), Precision::f8f143(2));
  ASSERT_EQ(b.program().operations.size(), 1u);
  auto expected = t;
  expected.format.precision = Precision::f8f143(2);
  // A cast changes the precision alone; shape and layout carry over from its input.
  EXPECT_EQ(b.type(cast), expected);
  const auto* compute = b.program().operations[0].kind.get_if<mid::Compute>();
  ASSERT_NE(compute, nullptr);
  const auto& k = std::get<mid::Compute::Kernel>(compute->value);
  EXPECT_EQ(k.kernel, kernel::TileKernelSpec(kernel::TileKernelSpec::Cast{Precision::f8f143(1), Precision::f8f143(2)}));
  EXPECT_EQ(k.operands, std::vector{mid::OperandIndexing(mid::OperandIndexing::Elementwise{0})});
  EXPECT_TRUE(k.output_aliases.empty());
}

TEST(FragmentBuilder, AnAliasedResultTakesTheLastInput) {
  const auto t = type({8, 64}, Precision::f16(), row_major(4));
  FragmentBuilder b(std::vector{t, t, t});
  // The value to alias is passed apart from the two operands and is appended after them as the
  // third input. The result still gets its own id, 3.
  const auto r = b.kernel(mid::LocalSite::from("add"), {MidValueId(0), MidValueId(1)}, t,
                          kernel::TileKernelSpec::Add{}, MidValueId(2), {});
  EXPECT_EQ(r, MidValueId(3));
  const auto& op = b.program().operations[0];
  EXPECT_EQ(op.inputs, (std::vector{MidValueId(0), MidValueId(1), MidValueId(2)}));
  const auto& k = std::get<mid::Compute::Kernel>(op.kind.get_if<mid::Compute>()->value);
  // The alias pairs result 0 with input position 2. That is an index into op.inputs and not a
  // value id, though both are 2 here.
  EXPECT_EQ(k.output_aliases, std::vector{(mid::OutputAlias{0, 2})});
  // A death test runs its statement in a child process, so the builder in this process is
  // unchanged for the next check. A sum refuses an aliased output.
  EXPECT_DEATH(b.compute(mid::LocalSite::from("sum"), {MidValueId(0)}, t, MidValueId(1), mid::Compute::Sum{}),
               "sum output ownership is independent");
  // The builder holds values 0 to 3, so id 9 names nothing and the call must abort.
  EXPECT_DEATH(b.materialize("bad", MidValueId(9), t, {1}, true), "out of range");
}

}  // namespace
}  // namespace zaz_ozazoda::planner::fragments
